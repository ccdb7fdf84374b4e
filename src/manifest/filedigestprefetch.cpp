/*
 * Hashes listed files with SHA-512 on worker threads and hands each digest to a waiting consumer.
 * start fills the entries and path index, then launches workers that claim entries through an
 * atomic counter; take blocks on the condition variable until its entry is done.
 */
#include "filedigestprefetch.h"

#include "qvxsign/signaturecheck.h"

#include <QFile>
#include <QThread>

FileDigestPrefetch::FileDigestPrefetch(int threads)
    : m_Threads(qMax(1, threads))
{
}

FileDigestPrefetch::~FileDigestPrefetch()
{
    // Workers check this between files, so each finishes its current file first.
    m_Stop = true;
    for (std::thread &worker : m_Workers)
        worker.join();
}

int FileDigestPrefetch::defaultThreads()
{
    return qMax(1, QThread::idealThreadCount());
}

void FileDigestPrefetch::start(const QStringList &paths)
{
    m_Entries.reserve(std::size_t(paths.size()));
    for (const QString &path : paths) {
        if (m_Index.contains(path))
            continue;
        m_Index.insert(path, m_Entries.size());
        Entry entry;
        entry.path = QFile::encodeName(path).toStdString();
        m_Entries.push_back(std::move(entry));
    }
    // No more threads than files; an empty list starts none.
    const int threads = qMin(m_Threads, int(m_Entries.size()));
    for (int i = 0; i < threads; ++i)
        m_Workers.emplace_back([this] { work(); });
}

void FileDigestPrefetch::work()
{
    // The atomic increment gives each index to exactly one worker.
    for (std::size_t i = m_Next++; i < m_Entries.size() && !m_Stop; i = m_Next++) {
        std::string hex;
        // An empty expected digest never matches: only the computed one counts.
        SignatureCheck::checkSha512(m_Entries[i].path, std::string(), nullptr, &hex);
        // Digest and flag change under the lock that take waits with.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Entries[i].hex = std::move(hex);
        m_Entries[i].done = true;
        m_Hashed.notify_all();
    }
}

bool FileDigestPrefetch::take(const QString &path, std::string *hex)
{
    const auto found = m_Index.constFind(path);
    if (found == m_Index.constEnd())
        return false;
    Entry &entry = m_Entries[*found];
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Hashed.wait(lock, [&entry] { return entry.done; });
    *hex = entry.hex;
    return true;
}
