/*
 * Builds the thread-pool work that unpacks one lzma2 package. The task hands its source, output
 * path and output-size limit to a FileUnpackFunc_lzma2, whose run() decodes on the worker through
 * qvpatch::decodePackageFile.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "qvpatch/package.h"

#include <QDebug>

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList *rollbackList,
                                                                     const QString &srcFile,
                                                                     const QString &dstFile,
                                                                     QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not unpack '%1' to '%2'").arg(srcFile, dstFile),
                              rollbackList, srcFile, dstFile, parent, weight)
{
}

FileUnpackTaskSpecification_lzma2::~FileUnpackTaskSpecification_lzma2() = default;

ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    // The target is m_OutputFile, not m_DstFile, so a path set through setOutputFile() redirects
    // the unpack. The limit is copied into the work object because run() must not read the task.
    auto *func = new FileUnpackFunc_lzma2(m_SrcFile, m_OutputFile);
    func->setMaxOutputSize(m_MaxOutputSize);
    return func;
}

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &srcFile, const QString &dstFile)
    : SlowFileOpFunc(srcFile, dstFile)
{
}

FileUnpackFunc_lzma2::~FileUnpackFunc_lzma2() = default;

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_SrcFile, m_DstFile, m_MaxOutputSize);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &srcFile, const QString &dstFile,
                                      quint64 maxSize)
{
    // The decoder takes C strings, so both paths are turned into UTF-8 bytes first.
    const QByteArray source = srcFile.toUtf8();
    const QByteArray destination = dstFile.toUtf8();
    const bool ok =
        qvpatch::decodePackageFile(source.constData(), destination.constData(), maxSize);
    qDebug() << "unpackFile" << srcFile << dstFile << (ok ? "true" : "false");
    return ok;
}
