#include "maintaskspecification.h"

#include "install/filedeletelisttaskspecification.h"
#include "install/filereplacelisttaskspecification.h"
#include "install/prepostinstalllisttaskspecification.h"
#include "install/updateselfunziptaskspecification.h"
#include "manifest/downloadfilelisttaskspecification.h"
#include "manifest/inidownloadtaskspecification.h"
#include "manifest/makedownloadreplacelisttaskspecification.h"
#include "manifest/productini.h"
#include "shell/configuration.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {
// Children in the order makeSubtasksAndStart adds them: the product ini,
// the planning and the downloads come before anything is installed.
constexpr int stepsBeforeInstalling = 3;

QString storedIniPath(const Configuration *config)
{
    return config->m_TempDir + QLatin1Char('/') + productIniName(config->m_UpdateMode);
}
} // namespace

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *manager, Configuration *config,
                                             QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_NetworkManager(manager)
    , m_Config(config)
{
}

MainTaskSpecification::~MainTaskSpecification() = default;

void MainTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting update process for ") + (m_Config->m_UpdateMode == 0
                                                                       ? QStringLiteral("updater")
                                                                       : QStringLiteral("client")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::reset()
{
    deleteSubTasks();
    m_Plan.clear();
    m_IniFetchedAgain = false;
    m_PlanChangesNothing = false;
    TaskSpecification::reset();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    if (!m_IniFetchedAgain)
        m_StartedWithStoredIni = QFileInfo::exists(storedIniPath(m_Config));
    addSubTask(new IniDownloadTaskSpecification(m_NetworkManager, m_Config, this, 0.1));
    auto *planner = new MakeDownloadReplaceListTaskSpecification(m_Config, &m_Plan, this, 0.05);
    // Delete lines stay in the product ini after their files are gone, so
    // only a line whose file is still there is a change; once the session has
    // deleted it that can no longer be told, hence the look right after
    // planning.
    connect(planner, &TaskSpecification::finished, this, [this] {
        bool nothing = m_Plan.downloads.isEmpty() && m_Plan.replaces.isEmpty();
        for (const DeleteEntry &entry : qAsConst(m_Plan.deletes)) {
            if (nothing &&
                QFileInfo(m_Config->m_InstallDir + QLatin1Char('/') + entry.path).exists())
                nothing = false;
        }
        m_PlanChangesNothing = nothing;
    });
    addSubTask(planner);
    addSubTask(new DownloadFileListTaskSpecification(&m_Plan.downloads, m_NetworkManager, m_Config,
                                                     this, 0.4));
    addSubTask(new PrePostInstallListTaskSpecification(&m_Plan.preInstalls, m_Config, this, 0.1));
    if (m_Config->m_UpdateMode == 1) {
        auto *replaceList = new FileReplaceListTaskSpecification(&m_Plan.replaces, &m_Plan.deletes,
                                                                 m_Config, this, 0.4);
        replaceList->setModeList(&m_Plan.modes);
        addSubTask(replaceList);
        addSubTask(new FileDeleteListTaskSpecification(&m_Plan.deletes, m_Config, this, 0.05));
    } else {
        addSubTask(new UpdateSelfUnzipTaskSpecification(&m_Plan.replaces, m_Config, this, 0.4));
    }
    addSubTask(new PrePostInstallListTaskSpecification(&m_Plan.postInstalls, m_Config, this, 0.1));
    m_TaskState = TASK_RUNNING;
    startSubTasks();
}

bool MainTaskSpecification::storedIniMayBeAtFault() const
{
    if (!m_StartedWithStoredIni || m_IniFetchedAgain || m_CancelRequested ||
        subTasksResult() != TASK_FAILED || m_SubTasks.size() <= stepsBeforeInstalling)
        return false;
    // An ini that failed its own check is removed by that task already, and
    // the next start fetches it; here it is one that passed and then did not
    // work.
    if (m_SubTasks.first()->m_TaskState != TASK_FINISHED)
        return false;
    for (int i = stepsBeforeInstalling; i < m_SubTasks.size(); ++i) {
        if (m_SubTasks.at(i)->m_TaskState != TASK_IDLE)
            return false;
    }
    return true;
}

void MainTaskSpecification::subtasksDone()
{
    if (!storedIniMayBeAtFault()) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    // A validly signed ini that does not fit (the server has since published
    // a corrected one under the same version) would otherwise fail every
    // continuation of this session. Once: a fresh one that fails as well is
    // the release's fault, not the stored copy's.
    qDebug() << "Fetching the product ini again after a failed continuation";
    emit message(QStringLiteral("The product ini kept by the earlier run of this session did not "
                                "work; fetching it again"));
    m_IniFetchedAgain = true;
    const QString ini = storedIniPath(m_Config);
    // Its signature goes too: a kept one would be checked against the new ini.
    for (const QString &path : {ini, ini + QLatin1String(ProductIni::lzma2PackageSuffix),
                                ini + QStringLiteral(".sig"), ini + QStringLiteral(".ed25519")})
        QFile::remove(path);
    deleteSubTasks();
    m_Plan.clear();
    m_SubTaskCanceled = false;
    makeSubtasksAndStart();
}
