#include "inidownloadtaskspecification.h"

#include "manifest/checksigfunc.h"
#include "manifest/checksignaturetaskspecification.h"
#include "manifest/downloadtaskspecification.h"
#include "manifest/installedrelease.h"
#include "manifest/productini.h"
#include "shell/configuration.h"
#include "shell/inputlimits.h"
#include "tasks/fileunpacktaskspecification_lzma2.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *manager,
                                                           Configuration *config, QObject *parent,
                                                           qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_Manager(manager)
    , m_Config(config)
{
}

IniDownloadTaskSpecification::~IniDownloadTaskSpecification() = default;

void IniDownloadTaskSpecification::execute()
{
    emit message(QStringLiteral("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::reset()
{
    deleteSubTasks();
    TaskSpecification::reset();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString iniName = productIniName(m_Config->m_UpdateMode);
    const QString packedName = iniName + QLatin1String(ProductIni::lzma2PackageSuffix);
    // An updater with modern keys fetches only the modern signature: the
    // legacy one is never checked, and without the modern one it refuses.
    const QString sigName = iniName + CheckSigFunc::signatureSuffix();
    const QString tempDir = m_Config->m_TempDir + QLatin1Char('/');
    qDebug() << "makeSubtasksAndStart" << iniName << packedName;

    // Whoever answers the version query could otherwise move the installation
    // back to any older signed release, with its old faults. Refused before
    // anything is fetched; the user may still ask for it.
    const int installed = InstalledRelease::read(m_Config->m_InstallDir);
    if (installed > m_Config->m_ClientVersion) {
        if (!m_Config->m_AllowDowngrade) {
            qDebug() << "Refusing downgrade from" << installed << "to" << m_Config->m_ClientVersion;
            emit message(QStringLiteral("Release %1 is older than the installed release %2: "
                                        "refusing to downgrade. Start the updater with %3 to "
                                        "install it anyway. Aborting")
                             .arg(m_Config->m_ClientVersion)
                             .arg(installed)
                             .arg(QLatin1String(allowDowngradeSwitch)));
            setFailed();
            return;
        }
        emit message(QStringLiteral("Downgrading from release %1 to %2, as asked")
                         .arg(installed)
                         .arg(m_Config->m_ClientVersion));
    }

    // Unnormalised weights: the children add up to 2.0 when all four run.
    qreal checkWeight = 1.0;
    if (!QFileInfo::exists(tempDir + iniName)) {
        qDebug() << "Requesting" << packedName;
        // Both files are unverified until the check: their sizes are capped.
        auto *download =
            new DownloadTaskSpecification(m_Manager, packedName, m_Config->m_ClientVersion,
                                          tempDir + packedName, -1, this, 0.3333);
        download->setSizeLimit(InputLimits::packedProductIniSize);
        addSubTask(download);
        auto *unpack = new FileUnpackTaskSpecification_lzma2(nullptr, tempDir + packedName,
                                                             tempDir + iniName, this, 1.0);
        unpack->setMaxOutputSize(InputLimits::productIniSize);
        addSubTask(unpack);
        checkWeight = 0.6667;
    }
    if (!QFileInfo::exists(tempDir + sigName)) {
        qDebug() << "Requesting" << sigName;
        auto *download = new DownloadTaskSpecification(
            m_Manager, sigName, m_Config->m_ClientVersion, tempDir + sigName, -1, this, 0.3333);
        download->setSizeLimit(InputLimits::signatureFileSize);
        addSubTask(download);
        checkWeight -= 0.3333;
    }
    auto *check =
        new CheckSignatureTaskSpecification(tempDir + iniName, QString(), true, this, checkWeight);
    connect(check, SIGNAL(checkDone(bool, CheckSignatureTaskSpecification *)), this,
            SLOT(onSigCheckDone(bool, CheckSignatureTaskSpecification *)));
    addSubTask(check);

    m_TaskState = TASK_RUNNING;
    startSubTasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task)
{
    Q_UNUSED(task)
    if (pass) {
        // The window names the version once it is backed by a signed
        // manifest of the release asked for (a manifest without a release
        // line predates the line and is taken as before).
        ProductIni::Release release;
        const QString iniPath =
            m_Config->m_TempDir + QLatin1Char('/') + productIniName(m_Config->m_UpdateMode);
        if (!ProductIni::readReleaseLine(iniPath, &release) ||
            (release.flavour == ProductIni::flavourOf(m_Config->m_UpdateMode) &&
             release.version == m_Config->m_ClientVersion))
            m_Config->setTargetVerified();
        return;
    }
    qDebug() << "Failed to verify product ini, aborting";
    emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
    // Kept, a stale or altered copy would fail every later continuation of
    // this session; without it the next start fetches both files again.
    const QString iniPath =
        m_Config->m_TempDir + QLatin1Char('/') + productIniName(m_Config->m_UpdateMode);
    for (const QString &path : {iniPath, iniPath + QLatin1String(ProductIni::lzma2PackageSuffix),
                                iniPath + CheckSigFunc::signatureSuffix()})
        QFile::remove(path);
    // The check task was made to fail on a mismatch, and its failure ends
    // this group as failed; ending it here as well would report the end twice.
}
