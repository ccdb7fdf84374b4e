#pragma once

#include "shell/updateversions.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

class Configuration;
class HTTPDownloader;

// Asks the version server once which release is current on each channel.
//
// One HTTP GET on a thread of its own; the answer is a serialized Versions
// message (UpdateMessage.proto). Exactly one update_available follows each
// checkForUpdate(), on the thread of the checker, and then the checker deletes
// itself: one checker serves one query. There is no retry and no time limit
// beyond the network stack's own.
class UpdateChecker : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(UpdateChecker)

public:
    // url defaults to the version server compiled into the program.
    explicit UpdateChecker(QObject *parent = nullptr);
    UpdateChecker(const QUrl &url, QObject *parent);
    // A query still under way is ended and its thread joined, so no thread
    // outlives the checker (or the application it belongs to).
    ~UpdateChecker() override;

    void checkForUpdate();

    // Starts one query for the configuration: the checker becomes its child
    // and the answer goes to Configuration::on_updateAvailable().
    static void queryFor(Configuration *config);

    // Decodes a Versions message. Anything that is not a complete message
    // (an empty array, a missing required field, garbage) gives an empty hash;
    // of channels with the same name the first one counts. Nothing is
    // written to standard error, whatever the bytes. problem, when given,
    // says in one line why the hash is empty.
    static UpdateVersions parseVersions(const QByteArray &data, QString *problem = nullptr);

signals:
    void update_available(UpdateVersions versions);
    // Comes just before an empty update_available: what went wrong, in one
    // line (refused, not found, timed out, an HTTP status, a malformed or
    // empty answer).
    void update_failed(QString reason);

private slots:
    void on_updateCheckAvailable(QByteArray updateData);
    void on_updateCheckFailed(const QString &reason);

private:
    QUrl m_Url;
    QString m_FailureReason;
    QPointer<HTTPDownloader> m_Downloader;
};
