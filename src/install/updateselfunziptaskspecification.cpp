/*
 * Extracts the updater's own new files into the temporary directory T, then checks them before the
 * new updater can be started from there. The first round of subtasks either patches a copy of the
 * installed file or unpacks the downloaded lzma2 or zip file for each entry. Each target is
 * recorded with its expected SHA-512 in m_Extracted. When that round finishes, subtasksDone starts
 * a second round that checks every recorded file, with m_Checking telling the two rounds apart.
 * prepareHandOver then gives the files their modes, writes the temporary update.ini and copies the
 * translations before the task ends.
 */
#include "updateselfunziptaskspecification.h"

#include "install/filereplacetaskspecification.h"
#include "install/filetaskspecification_patch.h"
#include "manifest/checksignaturetaskspecification.h"
#include "productini/productinirules.h"
#include "shell/configuration.h"
#include "shell/updateinidata.h"
#include "tasks/fileunpacktaskspecification_lzma2.h"
#include "tasks/fileunpacktaskspecification_zip.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// The replace list and configuration are dereferenced again in prepareHandOver, so both must stay
// valid for the task's whole run.
UpdateSelfUnzipTaskSpecification::UpdateSelfUnzipTaskSpecification(QList<ReplaceEntry> *replaceList,
                                                                   Configuration *config,
                                                                   QObject *parent, qreal weight)
    : ComposedTaskSpecification(2, parent, weight)
    , m_ReplaceList(replaceList)
    , m_Config(config)
{
}

UpdateSelfUnzipTaskSpecification::~UpdateSelfUnzipTaskSpecification() = default;

void UpdateSelfUnzipTaskSpecification::execute()
{
    makeSubtasksAndStart();
}

// Clearing the recorded files and the phase flag makes the next execute() begin again with
// extraction, not with checks.
void UpdateSelfUnzipTaskSpecification::reset()
{
    deleteSubTasks();
    m_Extracted.clear();
    m_Checking = false;
    TaskSpecification::reset();
}

void UpdateSelfUnzipTaskSpecification::makeSubtasksAndStart()
{
    const QString tempDir = m_Config->m_TempDir;
    const QString installDir = m_Config->m_InstallDir;
    m_Extracted.clear();
    m_Checking = false;

    // The pointers point into *m_ReplaceList and are used only within this function.
    QList<const ReplaceEntry *> entries;
    for (const ReplaceEntry &entry : qAsConst(*m_ReplaceList)) {
        // A plain file line's download already lies at its place in T.
        if (!entry.targetName.isEmpty())
            entries.append(&entry);
    }
    // Extraction takes 0.8 of the task, the digest checks the rest.
    const qreal weight = entries.isEmpty() ? 0.0 : 0.8 / entries.size();
    for (const ReplaceEntry *entry : qAsConst(entries)) {
        qDebug() << "Extracting updater file" << entry->fileName << entry->dstName()
                 << entry->hasPatch();
        const QString target = tempDir + QLatin1Char('/') + entry->dstName();
        const QString targetDir = QFileInfo(target).path();
        // mkpath also creates any missing parent directories of an entry in a subdirectory.
        if (!QFileInfo::exists(targetDir))
            QDir().mkpath(targetDir);
        if (entry->hasPatch()) {
            const QString oldCopy = target + QLatin1String(ProductIniRules::oldCopySuffix);
            // QFile::copy does not overwrite an existing file, so a copy left from an earlier run
            // is removed first. Patching then reads this copy, never the installed file itself.
            QFile::remove(oldCopy);
            QFile::copy(installDir + QLatin1Char('/') + entry->dstName(), oldCopy);
            emit message(QStringLiteral("Patching %1").arg(entry->dstName()));
            // A null journal: the files written in T are not recorded for rollback.
            addSubTask(new FileTaskSpecification_patch(
                nullptr, oldCopy, tempDir + QLatin1Char('/') + entry->patchFile, target, this,
                weight));
        } else {
            // The verified product ini states the size of the unpacked file.
            SlowFileOpSpecification *unpack = nullptr;
            // Only the exact suffix "_lzma2_" selects lzma2; any other download is unpacked as
            // zip.
            if (QFileInfo(entry->fileName).suffix() == QLatin1String("_lzma2_"))
                unpack = new FileUnpackTaskSpecification_lzma2(
                    nullptr, tempDir + QLatin1Char('/') + entry->fileName, target, this, weight);
            else
                unpack = new FileUnpackTaskSpecification_zip(
                    nullptr, tempDir + QLatin1Char('/') + entry->fileName, target, this, weight);
            // The output cap applies only to unpacking; a patch result is limited only by the
            // digest check that follows.
            unpack->setMaxOutputSize(entry->size);
            addSubTask(unpack);
        }
        // Each target is paired with its expected digest for the checking round.
        m_Extracted.append(qMakePair(target, entry->sha512));
    }
    m_TaskState = TASK_RUNNING;
    startSubTasks();
}

bool UpdateSelfUnzipTaskSpecification::startChecks()
{
    // With nothing extracted there is nothing to check, so subtasksDone goes straight on to
    // prepareHandOver.
    if (m_Extracted.isEmpty())
        return false;
    m_Checking = true;
    const qreal weight = 0.2 / m_Extracted.size();
    for (const auto &file : qAsConst(m_Extracted))
        addSubTask(
            new CheckSignatureTaskSpecification(file.first, file.second, true, this, weight));
    startSubTasks();
    return true;
}

void UpdateSelfUnzipTaskSpecification::subtasksDone()
{
    // The new updater is started from T only after this session succeeded,
    // so every extracted file is checked like an installed client file.
    if (!m_Checking && subTasksResult() == TASK_FINISHED && startChecks())
        return;
    prepareHandOver();
}

void UpdateSelfUnzipTaskSpecification::prepareHandOver()
{
    const QString tempDir = m_Config->m_TempDir;
    // Modes the release states (read only by updaters that know them; the
    // name rule below keeps the new updater startable for every release).
    for (const ReplaceEntry &entry : qAsConst(*m_ReplaceList)) {
        const QString extracted = tempDir + QLatin1Char('/') + entry.dstName();
        // Entries whose mode follows the name rule are skipped here. The extracted path serves as
        // both the file and its installed name, because in T the file already has its final name.
        if (entry.mode != ReplaceEntry::Mode::ByName && QFileInfo(extracted).isFile())
            FileReplaceTaskSpecification::applyEntryMode(entry, extracted, extracted);
    }
    const QString updater = tempDir + QStringLiteral("/update");
    const bool exists = QFileInfo::exists(updater);
    qDebug() << "chmod +x" << updater << exists;
    // The name rule makes T/update executable whatever modes the release states, so the new
    // updater can always be started.
    if (exists)
        FileReplaceTaskSpecification::makeSingleFileExecutable(updater);
    if (!UpdateIniData::modifyTempIni(tempDir)) {
        qDebug() << "Failed to write temp update.ini";
        emit error(QStringLiteral("Failed to write temp update.ini. The updater does not seem to "
                                  "have the required write permissions."));
        // Without its update.ini the new updater cannot continue the session;
        // ending here lets the session report the failure instead of hanging.
        setFailed();
        return;
    }
    copyTranslations();
    // The base class ends the task from the result of the last subtask round.
    ComposedTaskSpecification::subtasksDone();
}

// The running updater's update_*.qm files are copied into T/translations, where the new updater
// started from T looks for them next to its executable.
void UpdateSelfUnzipTaskSpecification::copyTranslations()
{
    const QString sourceDir =
        QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
    const QString targetDir = m_Config->m_TempDir + QStringLiteral("/translations");
    const QStringList names =
        QDir(sourceDir).entryList({QStringLiteral("update_*.qm")}, QDir::Files, QDir::Unsorted);
    if (!QFileInfo::exists(targetDir))
        QDir().mkdir(targetDir);
    for (const QString &name : names) {
        const QString source = sourceDir + QLatin1Char('/') + name;
        const QString target = targetDir + QLatin1Char('/') + name;
        qDebug() << "Copying qm file" << source << target;
        // A file already in T, for example one the release delivered, is kept and not replaced by
        // the running updater's copy.
        if (!QFileInfo::exists(target))
            QFile::copy(source, target);
    }
}
