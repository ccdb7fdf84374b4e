#include "downloadfiletaskspecification.h"

#include "manifest/checksignaturetaskspecification.h"
#include "manifest/downloadtaskspecification.h"
#include "shell/configuration.h"

#include <QDebug>
#include <QFile>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry &entry,
                                                             QNetworkAccessManager *manager,
                                                             Configuration *config, QObject *parent,
                                                             qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_Entry(entry)
    , m_Manager(manager)
    , m_Config(config)
{
}

DownloadFileTaskSpecification::~DownloadFileTaskSpecification() = default;

QString DownloadFileTaskSpecification::localPath() const
{
    return m_Config->m_TempDir + QLatin1Char('/') + m_Entry.fileName;
}

void DownloadFileTaskSpecification::execute()
{
    makeSubTasks();
    m_TaskState = TASK_RUNNING;
    startSubTasks();
}

void DownloadFileTaskSpecification::makeSubTasks()
{
    m_Download = new DownloadTaskSpecification(
        m_Manager, m_Entry.section + QLatin1Char('/') + m_Entry.fileName, m_Config->m_ClientVersion,
        localPath(), qint64(m_Entry.size), this, 0.8);
    // Safe: the file counts only after the check below.
    m_Download->setResumable(true);
    addSubTask(m_Download);
    // Failing on a mismatch lets the group's own rules end this task as
    // failed once the check has ended; onSigCheckDone removes the file first.
    auto *check = new CheckSignatureTaskSpecification(localPath(), m_Entry.sha512, true, this, 0.2);
    connect(check, SIGNAL(checkDone(bool, CheckSignatureTaskSpecification *)), this,
            SLOT(onSigCheckDone(bool, CheckSignatureTaskSpecification *)));
    addSubTask(check);
}

void DownloadFileTaskSpecification::reset()
{
    deleteSubTasks();
    m_Download = nullptr;
    m_FetchWhole = false;
    m_FetchedWhole = false;
    TaskSpecification::reset();
}

void DownloadFileTaskSpecification::subtasksDone()
{
    if (!m_FetchWhole || m_CancelRequested) {
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    m_FetchWhole = false;
    m_FetchedWhole = true;
    emit message(QStringLiteral("Downloading %1 again from its start").arg(m_Entry.fileName));
    deleteSubTasks();
    m_SubTaskCanceled = false;
    makeSubTasks();
    startSubTasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task)
{
    Q_UNUSED(task)
    if (pass)
        return;
    qDebug() << "Removing file that failed its check" << localPath();
    QFile::remove(localPath());
    // The kept part alone may have spoilt a joined file (left from before
    // the release was published again, or damaged on disk), so it is worth
    // one whole download; a file fetched whole that fails would fail again.
    if (m_Download && m_Download->resumedFrom() > 0 && !m_FetchedWhole)
        m_FetchWhole = true;
}
