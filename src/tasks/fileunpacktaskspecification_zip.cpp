/*
 * Gunzips one file on a thread-pool worker. The task builds a FileUnpackFunc_Zip from its source,
 * output path and size limit, and run() streams the data through zlib into the destination, 16 KiB
 * at a time. Failures inside the read loop close both files and remove the destination. run()
 * removes it again after any failed gunzipFile(), which also covers a source that zlib cannot
 * open.
 */
#include "fileunpacktaskspecification_zip.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList *rollbackList,
                                                                 const QString &srcFile,
                                                                 const QString &dstFile,
                                                                 QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not unzip '%1' to '%2'").arg(srcFile, dstFile),
                              rollbackList, srcFile, dstFile, parent, weight)
{
}

FileUnpackTaskSpecification_zip::~FileUnpackTaskSpecification_zip() = default;

ASyncFunc *FileUnpackTaskSpecification_zip::createFunc()
{
    // The output path and the limit are copied into the work object, so the worker reads nothing
    // of the task.
    auto *func = new FileUnpackFunc_Zip(m_SrcFile, m_OutputFile);
    func->setMaxOutputSize(m_MaxOutputSize);
    return func;
}

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString &srcFile, const QString &dstFile)
    : SlowFileOpFunc(srcFile, dstFile)
{
}

FileUnpackFunc_Zip::~FileUnpackFunc_Zip() = default;

bool FileUnpackFunc_Zip::run()
{
    // gunzipFile takes the destination first and the source second.
    if (gunzipFile(m_DstFile, m_SrcFile, m_MaxOutputSize))
        return true;
    QFile::remove(m_DstFile);
    return false;
}

bool FileUnpackFunc_Zip::gunzipFile(const QString &destination, const QString &source,
                                    quint64 maxSize)
{
    // A link planted at the destination must not redirect the write, so the
    // file is opened without following one.
    const int fd = ::open(QFile::encodeName(destination).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    QFile out;
    // Once this open succeeds, the QFile owns fd through AutoCloseHandle and closes it when it
    // goes out of scope, as on the return after a failed gzopen.
    if (fd < 0 || !out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        qDebug() << "gunzipFile: cannot open" << destination << strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    gzFile in = gzopen(source.toUtf8().constData(), "rb");
    if (!in) {
        qDebug() << "gunzipFile: cannot open" << source;
        return false;
    }
    gzrewind(in);
    char buffer[16384];
    quint64 written = 0;
    for (;;) {
        const int n = gzread(in, buffer, sizeof buffer);
        if (n == 0) {
            // gzread reports a stream that ends early (a truncated download)
            // as a plain end of data; only gzerror tells the two apart.
            int code = Z_OK;
            const char *text = gzerror(in, &code);
            if (code != Z_OK) {
                qDebug() << "gunzipFile: truncated data in" << source << text;
                gzclose(in);
                out.close();
                QFile::remove(destination);
                return false;
            }
            // The last write may still sit in QFile's buffer; a short final
            // flush is a failed unpack like any other short write.
            const bool flushed = out.flush();
            out.close();
            gzclose(in);
            if (!flushed)
                QFile::remove(destination);
            return flushed;
        }
        if (n < 0) {
            int code = 0;
            qDebug() << "gunzipFile: corrupt data in" << source << gzerror(in, &code);
            gzclose(in);
            out.close();
            QFile::remove(destination);
            return false;
        }
        // The count is checked before the chunk is written, so a stream over the limit never puts
        // more than maxSize bytes on disk. With maxSize 20000, the first 16384 bytes are written;
        // the second read makes 32768, that chunk is dropped and the file is removed.
        written += quint64(n);
        if (written > maxSize) {
            qDebug() << "gunzipFile: more than" << maxSize << "bytes in" << source;
            gzclose(in);
            out.close();
            QFile::remove(destination);
            return false;
        }
        // A partial write counts as a failure. QFile buffers its writes, so an error can also
        // surface only at the final flush, which is checked on its own.
        if (out.write(buffer, n) != n) {
            qDebug() << "gunzipFile: short write to" << destination << out.errorString();
            gzclose(in);
            out.close();
            QFile::remove(destination);
            return false;
        }
    }
}
