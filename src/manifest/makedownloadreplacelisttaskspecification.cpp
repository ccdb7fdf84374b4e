#include "makedownloadreplacelisttaskspecification.h"

#include "manifest/checksigfunc.h"
#include "manifest/filedigestprefetch.h"
#include "manifest/productini.h"
#include "shell/configuration.h"
#include "shell/inputlimits.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "qvxsign/signaturecheck.h"

MakeDownloadReplaceListTaskSpecification::MakeDownloadReplaceListTaskSpecification(
    Configuration *config, UpdatePlan *target, QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_Config(config)
    , m_Target(target)
{
}

MakeDownloadReplaceListTaskSpecification::~MakeDownloadReplaceListTaskSpecification() = default;

ASyncFunc *MakeDownloadReplaceListTaskSpecification::createFunc()
{
    return new MakeDownloadReplaceListFunc(m_Config, &m_Plan);
}

void MakeDownloadReplaceListTaskSpecification::runDone(bool ok)
{
    // The worker has ended (its result is what brought us here), so its plan
    // can be read; the session's plan is replaced only by a complete one.
    if (ok && m_TaskState == TASK_RUNNING)
        *m_Target = m_Plan;
    ASyncTaskSpecification::runDone(ok);
}

MakeDownloadReplaceListFunc::MakeDownloadReplaceListFunc(Configuration *config, UpdatePlan *plan)
    : m_UpdateMode(config->m_UpdateMode)
    , m_ClientVersion(config->m_ClientVersion)
    , m_TempDir(config->m_TempDir)
    , m_InstallDir(config->m_InstallDir)
    , m_Plan(plan)
    , m_HashThreads(FileDigestPrefetch::defaultThreads())
{
}

MakeDownloadReplaceListFunc::~MakeDownloadReplaceListFunc() = default;

int MakeDownloadReplaceListFunc::osIdOf(const QString &name)
{
    const QString lower = name.toLower();
    if (lower == QLatin1String("win32"))
        return 1;
    if (lower == QLatin1String("win64"))
        return 2;
    if (lower == QLatin1String("linux32"))
        return 3;
    if (lower == QLatin1String("linux64"))
        return 4;
    if (lower == QLatin1String("mac"))
        return 5;
    return 0;
}

int MakeDownloadReplaceListFunc::currentOsId()
{
    return 4;
}

bool MakeDownloadReplaceListFunc::checkFile(const QString &path, const QString &sha512)
{
    std::string computed;
    if (sha512.isEmpty() || !m_Prefetch || !m_Prefetch->take(path, &computed)) {
        CheckSigFunc check(path, sha512);
        return check.run();
    }
    // Decided and logged as CheckSigFunc::checkSHA512 does; an unreadable
    // file fails without a log line.
    const bool equal = SignatureCheck::equalDigests(sha512.toStdString(), computed);
    if (!computed.empty())
        qDebug() << "SHA512 check:" << sha512 << QString::fromStdString(computed) << "=>" << equal;
    return equal;
}

QStringList MakeDownloadReplaceListFunc::filesToCheck(const QStringList &sections,
                                                      QSettings &ini) const
{
    // The same reading of the lines as planFile's, without its decisions: a
    // file listed here that no check asks for costs only its hashing.
    QStringList paths;
    const QString patchSuffix = QLatin1String(ProductIni::patchKeySuffix);
    for (const QString &section : sections) {
        if (section == QLatin1String(ProductIni::deleteSection) ||
            section == QLatin1String(ProductIni::preInstallSection) ||
            section == QLatin1String(ProductIni::postInstallSection) ||
            !ProductIni::isContainedPath(section) || section.contains(QLatin1Char('/')))
            continue;
        ini.beginGroup(section);
        const QStringList keys = ini.allKeys();
        for (const QString &key : keys) {
            if (!ProductIni::isContainedPath(key))
                continue;
            // A patch already downloaded by this session is checked in T.
            const QString local = m_TempDir + QLatin1Char('/') + key;
            if (key.endsWith(patchSuffix)) {
                if (QFileInfo::exists(local))
                    paths.append(local);
                continue;
            }
            const QStringList fields = ProductIni::splitFields(ini.value(key).toString());
            if (fields.size() != 2 && fields.size() != 5)
                continue;
            const QString target = fields.size() == 5 ? fields[4] : QString();
            if (!target.isEmpty() && !ProductIni::isContainedPath(target))
                continue;
            const QString installed =
                m_InstallDir + QLatin1Char('/') + (target.isEmpty() ? key : target);
            if (QFileInfo::exists(installed))
                paths.append(installed);
            if (QFileInfo::exists(local))
                paths.append(local);
        }
        ini.endGroup();
    }
    return paths;
}

void MakeDownloadReplaceListFunc::warnInvalidLine(const QString &section)
{
    emit message(
        QStringLiteral("Warning: product ini contains invalid line in section %1").arg(section));
}

bool MakeDownloadReplaceListFunc::run()
{
    m_Plan->clear();
    m_CurrentFiles.clear();
    const QString iniPath = m_TempDir + QLatin1Char('/') + productIniName(m_UpdateMode);
    qDebug() << "prodIni" << iniPath;
    emit message(QStringLiteral("Compiling download and replace list for ") +
                 (m_UpdateMode != 0 ? QStringLiteral("client") : QStringLiteral("updater")));

    if (!releaseLineMatches(iniPath))
        return false;

    m_Modes = ProductIni::readStatedModes(iniPath);

    // A signed expiry lets a client notice a server that keeps serving an old
    // state of the channel: past it the manifest is no longer trusted.
    // The refused manifest is removed from T, so that the next start of the
    // same version fetches what the server publishes by then.
    const auto dropManifest = [&iniPath] {
        for (const QString &path :
             {iniPath, iniPath + QLatin1String(ProductIni::lzma2PackageSuffix),
              iniPath + CheckSigFunc::signatureSuffix()})
            QFile::remove(path);
    };
    QDateTime until;
    switch (ProductIni::readExpiryLine(iniPath, &until)) {
    case ProductIni::Expiry::None:
        break;
    case ProductIni::Expiry::Malformed:
        emit message(QStringLiteral("The product ini has an expiry line that cannot be read. "
                                    "Aborting"));
        dropManifest();
        return false;
    case ProductIni::Expiry::Valid:
        if (QDateTime::currentDateTimeUtc() >= until) {
            emit message(QStringLiteral("The product ini of release %1 expired on %2: the update "
                                        "server may be serving an outdated release. Aborting")
                             .arg(m_ClientVersion)
                             .arg(until.toString(Qt::ISODate)));
            dropManifest();
            return false;
        }
        break;
    }

    // QSettings silently reads a missing file as empty, which the key count
    // below turns into the same report as a manifest without files.
    QSettings ini(iniPath, QSettings::IniFormat);
    const QStringList sections = ini.childGroups();
    const int total = countKeys(sections, ini);
    if (total == 0 || ini.status() != QSettings::NoError) {
        emit message(QStringLiteral("No files in product ini"));
        return false;
    }

    // Released when planning ends, however it ends.
    struct PrefetchScope
    {
        std::unique_ptr<FileDigestPrefetch> &prefetch;
        ~PrefetchScope() { prefetch.reset(); }
    } prefetchScope{m_Prefetch};
    if (m_HashThreads > 0) {
        m_Prefetch = std::make_unique<FileDigestPrefetch>(m_HashThreads);
        m_Prefetch->start(filesToCheck(sections, ini));
    }

    Progress count{0, total};
    for (const QString &section : sections) {
        if (!planSection(section, ini, count))
            return false;
    }
    provideInstallPrograms();
    return true;
}

bool MakeDownloadReplaceListFunc::releaseLineMatches(const QString &iniPath)
{
    // The signature covers the content, not the name or folder it was served
    // under: a release line, where there is one, must name what was asked for.
    ProductIni::Release release;
    if (!ProductIni::readReleaseLine(iniPath, &release))
        return true;
    const QString flavour = ProductIni::flavourOf(m_UpdateMode);
    if (release.flavour == flavour && release.version == m_ClientVersion)
        return true;
    emit message(QStringLiteral("The product ini is for %1 release %2, not for %3 "
                                "release %4. Aborting")
                     .arg(InputLimits::forLog(release.flavour))
                     .arg(release.version)
                     .arg(flavour)
                     .arg(m_ClientVersion));
    return false;
}

int MakeDownloadReplaceListFunc::countKeys(const QStringList &sections, QSettings &ini)
{
    int total = 0;
    for (const QString &section : sections) {
        ini.beginGroup(section);
        total += ini.allKeys().size();
        ini.endGroup();
    }
    return total;
}

void MakeDownloadReplaceListFunc::advance(Progress &count)
{
    ++count.done;
    emit progress(qreal(count.done) / count.total);
}

bool MakeDownloadReplaceListFunc::planSection(const QString &section, QSettings &ini,
                                              Progress &count)
{
    ini.beginGroup(section);
    QStringList keys = ini.allKeys();
    QMultiHash<QString, PatchCandidate> patches;
    const bool fileSection = section != QLatin1String(ProductIni::deleteSection) &&
                             section != QLatin1String(ProductIni::preInstallSection) &&
                             section != QLatin1String(ProductIni::postInstallSection);
    const bool ok = (!fileSection || refuseWorkingNames(section, keys, ini)) &&
                    readPatchLines(section, keys, ini, patches);
    if (ok) {
        if (section == QLatin1String(ProductIni::deleteSection)) {
            planDeletes(section, keys, ini, count);
        } else if (section == QLatin1String(ProductIni::preInstallSection) ||
                   section == QLatin1String(ProductIni::postInstallSection)) {
            for (const QString &key : qAsConst(keys))
                planInstallCommand(section, key, ini);
        } else {
            planFileSection(section, keys, ini, patches, count);
        }
    }
    ini.endGroup();
    return ok;
}

void MakeDownloadReplaceListFunc::planDeletes(const QString &section, const QStringList &keys,
                                              QSettings &ini, Progress &count)
{
    for (const QString &key : keys) {
        advance(count);
        // Deleting follows the key from I: it must stay inside.
        if (!ProductIni::isContainedPath(key)) {
            warnInvalidLine(section);
            continue;
        }
        if (!QFileInfo::exists(m_InstallDir + QLatin1Char('/') + key)) {
            // A delete that a killed update had begun: the file was moved
            // aside to its backup, and the replace list, which finishes such
            // deletes, only hears of the file through this list.
            ReplaceEntry named;
            named.fileName = key;
            const QFileInfo backup(m_InstallDir + QLatin1Char('/') +
                                   named.dstName(ReplaceEntry::backupPrefix()));
            if (!backup.isFile() || backup.isSymLink())
                continue;
        }
        bool isNumber = false;
        int kind = ini.value(key).toString().toInt(&isNumber);
        if (!isNumber)
            kind = 0;
        if (kind < 10 || kind == 12)
            m_Plan->deletes.append(DeleteEntry{key, kind == 2});
    }
}

bool MakeDownloadReplaceListFunc::isWorkingName(const QString &path)
{
    // The names the updater gives its own files: the backup and the staging
    // file beside an installed file, and the old copy of a patched file in
    // T. A release file under such a name would be overwritten by them, or
    // take their place.
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    return name.startsWith(ReplaceEntry::backupPrefix()) ||
           name.startsWith(ReplaceEntry::stagingPrefix()) || name.endsWith(QLatin1String("_old"));
}

bool MakeDownloadReplaceListFunc::refuseWorkingNames(const QString &section,
                                                     const QStringList &keys, QSettings &ini)
{
    for (const QString &key : keys) {
        QStringList names{key};
        const QStringList fields = ProductIni::splitFields(ini.value(key).toString());
        if (fields.size() == 5)
            names << fields[4];
        for (const QString &name : qAsConst(names)) {
            if (!isWorkingName(name))
                continue;
            emit message(QStringLiteral("The release names the file '%1' in section %2, a name "
                                        "the updater keeps for its own working files. Aborting")
                             .arg(InputLimits::forLog(name), InputLimits::forLog(section)));
            return false;
        }
    }
    return true;
}

void MakeDownloadReplaceListFunc::planFileSection(
    const QString &section, const QStringList &keys, QSettings &ini,
    const QMultiHash<QString, PatchCandidate> &patches, Progress &count)
{
    // The section is a folder of the release on the server: one name that
    // stays inside it, or every line of it is invalid.
    const bool folder = ProductIni::isContainedPath(section) && !section.contains(QLatin1Char('/'));
    for (const QString &key : keys) {
        advance(count);
        if (folder)
            planFile(section, key, ini.value(key).toString(), patches);
        else
            warnInvalidLine(section);
    }
}

void MakeDownloadReplaceListFunc::provideInstallPrograms()
{
    // A command's program is started from T, but only changed files are
    // downloaded there. Without this, an installation that already holds the
    // program (one that is up to date, or one whose update was stopped after
    // its files were replaced) could never run its commands, and a required
    // one would fail every later update.
    for (const QList<InstallCommandEntry> *list : {&m_Plan->preInstalls, &m_Plan->postInstalls}) {
        for (const InstallCommandEntry &entry : *list) {
            const QString program = m_TempDir + QLatin1Char('/') + entry.command;
            if (!m_CurrentFiles.contains(entry.command) || QFileInfo::exists(program))
                continue;
            QDir().mkpath(QFileInfo(program).absolutePath());
            const bool copied =
                QFile::copy(m_InstallDir + QLatin1Char('/') + entry.command, program);
            qDebug() << "Copying install program:" << entry.command << (copied ? "true" : "false");
        }
    }
}

bool MakeDownloadReplaceListFunc::readPatchLines(const QString &section, QStringList &keys,
                                                 QSettings &ini,
                                                 QMultiHash<QString, PatchCandidate> &patches)
{
    const QString suffix = QLatin1String(ProductIni::patchKeySuffix);
    for (auto it = keys.begin(); it != keys.end();) {
        if (!it->endsWith(suffix)) {
            ++it;
            continue;
        }
        const QString key = *it;
        it = keys.erase(it);
        const QStringList fields = ProductIni::splitFields(ini.value(key).toString());
        // The patch is downloaded into T under its key.
        if (fields.size() != 5 || !ProductIni::isContainedPath(key)) {
            warnInvalidLine(section);
            return false;
        }
        PatchCandidate candidate;
        candidate.section = section;
        candidate.fileName = key;
        candidate.sha512 = fields[0];
        candidate.size = ProductIni::sizeField(fields[1]);
        candidate.sourceSha512 = fields[2];
        candidate.extra = ProductIni::sizeField(fields[3]);
        candidate.targetName = fields[4];
        qDebug() << "ADD PATCH" << candidate.targetName << key << fields[0] << fields[1]
                 << fields[2] << fields[3];
        // A format this engine cannot apply: the file comes whole instead.
        const unsigned format = ProductIniRules::patchFormatOfField(fields[3].toStdString());
        if (format == 0 || format > ProductIniRules::newestPatchFormat) {
            qDebug() << "SKIP PATCH of an unknown format" << key << fields[3];
            continue;
        }
        patches.insert(candidate.targetName, candidate);
    }
    return true;
}

void MakeDownloadReplaceListFunc::planInstallCommand(const QString &section, const QString &key,
                                                     QSettings &ini)
{
    const QStringList list = ini.value(key).toStringList();
    qDebug() << "prepostinstall cmd" << key << "v" << list;
    if (list.isEmpty() || (list.size() == 1 && list.first().isEmpty()))
        return;
    // The command is started from T; it must be one of the release's files there.
    if (!ProductIni::isContainedPath(key)) {
        warnInvalidLine(section);
        return;
    }
    const QStringList osList = list[0].split(QStringLiteral("::"));
    QStringList args = list.size() > 1 ? list[1].split(QStringLiteral("::")) : QStringList();
    const bool optional = list.size() > 2 && list[2] == QLatin1String("optional");
    qDebug() << "--->" << key << "os list" << osList << "args" << args << "required"
             << (optional ? "false" : "true");
    for (QString &arg : args)
        arg.replace(QLatin1String(ProductIni::installDirPlaceholder), m_InstallDir);
    qDebug() << "replaced args: " << args;

    QList<InstallCommandEntry> &target = section == QLatin1String(ProductIni::preInstallSection)
                                             ? m_Plan->preInstalls
                                             : m_Plan->postInstalls;
    for (const QString &os : osList) {
        if (osIdOf(os) == currentOsId())
            target.append(InstallCommandEntry{key, args, !optional});
    }
}

void MakeDownloadReplaceListFunc::planFile(const QString &section, const QString &key,
                                           const QString &value,
                                           const QMultiHash<QString, PatchCandidate> &patches)
{
    const QStringList fields = ProductIni::splitFields(value);
    DownloadEntry download;
    ReplaceEntry replace;
    if (fields.size() == 2 || fields.size() == 5) {
        download = DownloadEntry{section, key, fields[0], ProductIni::sizeField(fields[1])};
        replace.section = section;
        replace.fileName = key;
        // A plain file is installed as downloaded: its digest is the one
        // the installed copy is checked against.
        replace.sha512 = fields[0];
        replace.size = ProductIni::sizeField(fields[1]);
        if (fields.size() == 5) {
            replace.sha512 = fields[2];
            replace.size = ProductIni::sizeField(fields[3]);
            replace.targetName = fields[4];
        }
    }
    // The key names a file below T, the target one below I.
    if ((fields.size() != 2 && fields.size() != 5) || !ProductIni::isContainedPath(key) ||
        (!replace.targetName.isEmpty() && !ProductIni::isContainedPath(replace.targetName))) {
        warnInvalidLine(section);
        return;
    }

    if (m_Modes.stated)
        replace.mode = m_Modes.executable.contains(replace.dstName())
                           ? ReplaceEntry::Mode::Executable
                           : ReplaceEntry::Mode::NotExecutable;

    const QString installed = m_InstallDir + QLatin1Char('/') + replace.dstName();
    const bool present = QFileInfo::exists(installed);
    qDebug() << "CHECK PATCH" << replace.targetName << present
             << patches.contains(replace.targetName);

    bool queue = !present;
    if (present) {
        bool patched = false;
        if (!replace.targetName.isEmpty()) {
            // QMultiHash hands out the value inserted last first: the patch
            // line read last is tried first.
            const QList<PatchCandidate> candidates = patches.values(replace.targetName);
            for (const PatchCandidate &candidate : candidates) {
                const bool matches = checkFile(installed, candidate.sourceSha512);
                qDebug() << "Check Sig" << installed << candidate.sourceSha512 << "=>" << matches;
                if (matches) {
                    replace.patchFile = candidate.fileName;
                    download.fileName = candidate.fileName;
                    download.sha512 = candidate.sha512;
                    download.size = candidate.size;
                    qDebug() << "Found patch for" << key << installed;
                    patched = true;
                    break;
                }
            }
        }
        if (patched) {
            queue = true;
        } else {
            const QString &digest = replace.targetName.isEmpty() ? download.sha512 : replace.sha512;
            queue = !checkFile(installed, digest);
        }
    }

    if (!queue) {
        if (replace.targetName.isEmpty())
            m_CurrentFiles.insert(key);
        if (m_UpdateMode != 0 && replace.mode != ReplaceEntry::Mode::ByName) {
            // A current file keeps its content but takes the release's mode:
            // an installation ends with the modes of the release tree.
            const bool executable = replace.mode == ReplaceEntry::Mode::Executable;
            const bool installedExecutable =
                QFileInfo(installed).permissions().testFlag(QFileDevice::ExeOwner);
            if (installedExecutable != executable)
                m_Plan->modes.append(ModeEntry{replace.dstName(), executable});
        }
        if (m_UpdateMode != 0) {
            // A backup or staging file beside a current file is left over
            // from an update that was interrupted after this file was
            // replaced: the journal that would have removed it died with that
            // process.
            for (const QString &prefix :
                 {ReplaceEntry::backupPrefix(), ReplaceEntry::stagingPrefix()}) {
                const QString leftover = replace.dstName(prefix);
                if (QFileInfo(m_InstallDir + QLatin1Char('/') + leftover).isFile()) {
                    qDebug() << "Removing leftover of an interrupted update:" << leftover;
                    m_Plan->deletes.append(DeleteEntry{leftover, false});
                }
            }
        }
        if (m_UpdateMode == 0) {
            // T is to hold the complete new updater: unchanged files too.
            const QString destination = m_TempDir + QLatin1Char('/') + replace.dstName();
            const QString dir = QFileInfo(destination).absolutePath();
            if (!QFileInfo::exists(dir))
                QDir().mkpath(dir);
            const bool copied = QFile::copy(installed, destination);
            qDebug() << "Copying updater files:" << installed << "to" << destination
                     << (copied ? "true" : "false");
        }
        return;
    }

    m_Plan->replaces.append(replace);
    const QString local = m_TempDir + QLatin1Char('/') + download.fileName;
    if (QFileInfo::exists(local) && checkFile(local, download.sha512))
        return;
    m_Plan->downloads.append(download);
    qDebug() << "Queueing download:" << key;
}
