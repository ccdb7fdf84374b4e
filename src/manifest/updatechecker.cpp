/*
 * Sends one version query through an HTTPDownloader thread and decodes the answer into a hash that
 * maps each channel name to its version number and version string. The checker reports the result
 * through update_available and then deletes itself. A failure reason from the downloader is stored
 * when it arrives and is used if the later answer yields nothing. The destructor disconnects and
 * joins a downloader that is still running.
 */
#include "updatechecker.h"

#include "manifest/httpdownloader.h"
#include "shell/appglobals.h"
#include "shell/configuration.h"

#include "UpdateMessage.pb.h"

#include <QDebug>
#include <QNetworkRequest>

UpdateChecker::UpdateChecker(QObject *parent)
    : UpdateChecker(QUrl(AppGlobals::versionQueryUrl()), parent)
{
}

UpdateChecker::UpdateChecker(const QUrl &url, QObject *parent)
    : QObject(parent)
    , m_Url(url)
{
}

UpdateChecker::~UpdateChecker()
{
    if (m_Downloader) {
        disconnect(m_Downloader, nullptr, this, nullptr);
        m_Downloader->quit();
        m_Downloader->wait();
    }
}

void UpdateChecker::checkForUpdate()
{
    qDebug() << "checkForUpdate" << m_Url;
    auto *downloader = new HTTPDownloader(QNetworkRequest(m_Url));
    m_Downloader = downloader;
    connect(downloader, SIGNAL(download_failed(QString)), this,
            SLOT(on_updateCheckFailed(QString)));
    connect(downloader, SIGNAL(download_available(QByteArray)), this,
            SLOT(on_updateCheckAvailable(QByteArray)));
    downloader->start(QThread::InheritPriority);
}

void UpdateChecker::queryFor(Configuration *config)
{
    // The config is the parent, so a checker whose answer never comes is deleted along with the
    // configuration.
    auto *checker = new UpdateChecker(config);
    connect(checker, SIGNAL(update_failed(QString)), config, SLOT(on_updateCheckFailed(QString)));
    connect(checker, SIGNAL(update_available(UpdateVersions)), config,
            SLOT(on_updateAvailable(UpdateVersions)));
    checker->checkForUpdate();
}

UpdateVersions UpdateChecker::parseVersions(const QByteArray &data, QString *problem)
{
    UpdateVersions versions;
    com::quorvex::update::Versions message;
    // ParseFromArray would log a missing required field through the
    // library's own logger, which writes to standard error; the partial parse
    // plus the check of the required fields gives the same answer silently.
    if (!message.ParsePartialFromArray(data.constData(), data.size()) || !message.IsInitialized()) {
        qDebug() << "Failed to parse version message of" << data.size() << "bytes";
        if (problem) {
            *problem = data.isEmpty()
                           ? QStringLiteral("The version server's answer is empty")
                           : QStringLiteral("The version server's answer (%1 bytes) is not a "
                                            "version message")
                                 .arg(data.size());
        }
        return versions;
    }
    for (const com::quorvex::update::Channel &channel : message.channels()) {
        const QString name = QString::fromStdString(channel.name());
        // Two channels both named "stable", with versions 5 and then 6, leave 5 in the hash.
        if (versions.contains(name))
            continue;
        // The version number is stored as decimal text, so 42 becomes "42", paired with the
        // server's display string.
        versions.insert(name, qMakePair(QString::number(channel.version_number()),
                                        QString::fromStdString(channel.version_string())));
    }
    // A complete message with no channels is still empty, and problem then gets its own reason.
    if (versions.isEmpty() && problem)
        *problem = QStringLiteral("The version server's answer names no release channel");
    return versions;
}

void UpdateChecker::on_updateCheckFailed(const QString &reason)
{
    m_FailureReason = reason;
}

void UpdateChecker::on_updateCheckAvailable(QByteArray updateData)
{
    QString problem;
    const UpdateVersions versions = parseVersions(updateData, &problem);
    if (versions.isEmpty()) {
        // A failed request says why itself; an answer that arrived but is not
        // usable is told here.
        const QString reason = m_FailureReason.isEmpty() ? problem : m_FailureReason;
        qDebug() << "Version query failed:" << reason;
        // update_failed is emitted before the empty update_available, so a listener of both sees
        // the reason first.
        emit update_failed(reason);
    }
    // Emitted on success and failure alike, which is what gives exactly one answer per query.
    emit update_available(versions);
    deleteLater();
}
