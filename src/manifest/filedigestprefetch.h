#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// SHA-512 digests of a list of files, computed ahead on threads of its own
// while one consumer takes them in about the same order: the planner walks
// its file lines one by one and would otherwise hash on one core only.
//
// The threads are plain threads, not Qt's global pool: the consumer itself
// usually runs on a pool thread, and work queued behind it there could wait
// for it forever. Nothing here logs or emits, so what the consumer reports
// stays in its own order. Memory is one read buffer per thread and one digest
// per listed file.
class FileDigestPrefetch
{
public:
    // At least one thread is used.
    explicit FileDigestPrefetch(int threads);
    // Stops the threads after the files they are hashing and waits for them.
    ~FileDigestPrefetch();

    // Starts hashing the files in this order (each path once). Call once.
    void start(const QStringList &paths);

    // The SHA-512 of a listed file as lower-case hexadecimal text, or an empty
    // text when it could not be read; waits until the file is hashed. False
    // when the path was not listed (the caller checks the file itself).
    bool take(const QString &path, std::string *hex);

    // Threads worth using on this machine: one per core.
    static int defaultThreads();

private:
    void work();

    struct Entry
    {
        std::string path; // as the file system takes it
        std::string hex;
        bool done = false;
    };

    int m_Threads;
    std::vector<Entry> m_Entries;
    QHash<QString, std::size_t> m_Index;
    std::atomic<std::size_t> m_Next{0};
    std::atomic<bool> m_Stop{false};
    std::mutex m_Mutex;
    std::condition_variable m_Hashed;
    std::vector<std::thread> m_Workers;

    FileDigestPrefetch(const FileDigestPrefetch &) = delete;
    FileDigestPrefetch &operator=(const FileDigestPrefetch &) = delete;
};
