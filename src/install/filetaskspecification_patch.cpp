/*
 * Applies an ensemble patch: the old file's, the patch's and the destination's paths go as UTF-8
 * to the qvpatch engine, whose status is logged and, on failure, turned into a reason for the
 * reader. The task only holds the three paths and its failure line, and createFunc hands them to a
 * FileFuncPatch, whose run() does the work through patchFile. ApplyEnsemblePatch makes the same
 * engine call for callers that already hold encoded paths, but it emits no message.
 */
#include "filetaskspecification_patch.h"

#include "qvpatch/ensemblepatch.h"

#include <QDebug>

namespace {

// Every status is logged with its number and the three paths. An extra reason line follows only
// for the five statuses named below; any other status, C_OK included, stays a bare number.
void logPatchStatus(qvpatch::PatchStatus status, const char *oldFile, const char *patchFile,
                    const char *newFile)
{
    qDebug() << "ApplyEnsemblePatch status =" << int(status) << oldFile << patchFile << newFile;
    switch (status) {
    case qvpatch::C_BAD_ENSEMBLE_MAGIC:
        qDebug() << "Not an ensemble patch";
        break;
    case qvpatch::C_BAD_ENSEMBLE_VERSION:
        qDebug() << "Wrong version patch";
        break;
    case qvpatch::C_BAD_ENSEMBLE_HEADER:
        qDebug() << "Corrupt patch";
        break;
    case qvpatch::C_STREAM_ERROR:
        // Also what a damaged patch body gives: memory is only one cause.
        qDebug() << "Stream error (damaged patch data, or out of memory)";
        break;
    case qvpatch::C_DISASSEMBLY_FAILED:
        qDebug() << "Disassembly failed (could be because of memory issues)";
        break;
    default:
        break;
    }
}

// The text completes the sentence "The patch P could not be applied to S: ...". It is only asked
// for after a failure, so the C_OK branch merely keeps the switch total.
QString patchFailureText(qvpatch::PatchStatus status)
{
    switch (status) {
    case qvpatch::C_OK:
        return QStringLiteral("no failure");
    case qvpatch::C_READ_OPEN_ERROR:
        return QStringLiteral("the patch file cannot be read");
    case qvpatch::C_WRITE_OPEN_ERROR:
        return QStringLiteral("the old file cannot be read or the new file cannot be written");
    case qvpatch::C_BAD_ENSEMBLE_MAGIC:
        return QStringLiteral("the file is not a patch");
    case qvpatch::C_BAD_ENSEMBLE_VERSION:
        return QStringLiteral("the patch has a version this updater does not know");
    case qvpatch::C_BAD_ENSEMBLE_HEADER:
        return QStringLiteral("the patch is damaged (its header does not decode)");
    case qvpatch::C_BAD_CHECKSUM:
        // A checksum mismatch cannot tell an installed file that differs from the one the patch
        // was made for from a damaged patch, so the text names both.
        return QStringLiteral("the installed file is not the one the patch was made for, or the "
                              "patch is damaged (checksum mismatch)");
    case qvpatch::C_DISASSEMBLY_FAILED:
    case qvpatch::C_INPUT_NOT_RECOGNIZED:
        return QStringLiteral("the installed file does not have the form the patch expects");
    default:
        // Every other status is a patch whose content does not decode or
        // does not fit the old file; the engine's log names the step.
        return QStringLiteral("the patch is damaged or does not fit the installed file (status %1)")
            .arg(int(status));
    }
}

} // namespace

// The failure line the base class reports names the old file and the destination; the patch path
// is carried along only for the function.
FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList *rollbackList,
                                                         const QString &srcFile,
                                                         const QString &patchFile,
                                                         const QString &dstFile, QObject *parent,
                                                         qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not patch '%1' to '%2'").arg(srcFile, dstFile),
                              rollbackList, srcFile, patchFile, dstFile, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << srcFile << "patchFile:" << patchFile << "dstFile:" << dstFile;
}

FileTaskSpecification_patch::~FileTaskSpecification_patch() = default;

ASyncFunc *FileTaskSpecification_patch::createFunc()
{
    // Each call builds a new function object from the paths the base class keeps, so a run after a
    // reset patches the same files again.
    return new FileFuncPatch(m_SrcFile, m_PatchFile, m_OutputFile);
}

FileFuncPatch::FileFuncPatch(const QString &srcFile, const QString &patchFile,
                             const QString &dstFile)
    : SlowFileOpFunc(srcFile, patchFile, dstFile)
{
}

FileFuncPatch::~FileFuncPatch() = default;

bool FileFuncPatch::run()
{
    return patchFile(m_SrcFile, m_PatchFile, m_DstFile);
}

bool FileFuncPatch::patchFile(const QString &srcFile, const QString &patchFile,
                              const QString &dstFile)
{
    // The byte arrays stay alive until after the log call, because the engine and the log receive
    // pointers into them.
    const QByteArray oldPath = srcFile.toUtf8();
    const QByteArray patchPath = patchFile.toUtf8();
    const QByteArray newPath = dstFile.toUtf8();
    const qvpatch::PatchStatus status = qvpatch::applyEnsemblePatchFiles(
        oldPath.constData(), patchPath.constData(), newPath.constData());
    // Only C_OK counts as success; any other status, including one this file does not name, gives
    // false.
    const bool ok = status == qvpatch::C_OK;
    logPatchStatus(status, oldPath.constData(), patchPath.constData(), newPath.constData());
    qDebug() << "Patch result" << (ok ? "true" : "false");
    if (!ok) {
        // The task's own line names the files; this one says which part
        // failed, so that a broken patch is not taken for a full disk.
        emit message(QStringLiteral("The patch %1 could not be applied to %2: %3")
                         .arg(patchFile, srcFile, patchFailureText(status)));
    }
    return ok;
}

bool ApplyEnsemblePatch(const char *oldFile, const char *patchFile, const char *newFile)
{
    // Same engine call as patchFile, but without a message line, since this free function has no
    // object that could emit one.
    const qvpatch::PatchStatus status =
        qvpatch::applyEnsemblePatchFiles(oldFile, patchFile, newFile);
    logPatchStatus(status, oldFile, patchFile, newFile);
    return status == qvpatch::C_OK;
}
