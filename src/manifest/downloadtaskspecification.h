#pragma once

#include "tasks/taskspecification.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches one file of a release from the update channel into a local file.
//
// The body streams to disk as it arrives, in chunks of at most 4096 bytes.
// Every failed attempt (network error, status other than 200, disk error, no
// data for 16 status polls) removes the partial file and starts a new attempt
// at once; after the fifth failed attempt the task fails and no file is left.
// A finished download has not been verified: that is the caller's next task.
//
// A resumable download (setResumable) keeps its partial file instead, and
// every attempt that finds one asks only for the rest of the file (a range
// request). The bytes of a range answer are appended only when the answer
// starts exactly at the end of the partial file; any other answer makes the
// file start over, so no byte is ever written at the wrong offset. Whether
// the joined file is the right one is for the caller's digest check.
//
// The inactivity time-out is driven by getDownloadStatus, so exactly one
// poller (the update engine's one-second timer) may call it on a task tree.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    // manager is the session's manager (not owned); fileName is the path
    // relative to the release folder; localPath the absolute destination;
    // expectedSize the planned size, or -1 when unknown (the server's
    // Content-Length is then used for progress).
    DownloadTaskSpecification(QNetworkAccessManager *manager, const QString &fileName, int version,
                              const QString &localPath, qint64 expectedSize, QObject *parent,
                              qreal weight);
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    void getDownloadStatus(quint64 &bytesDone, quint64 &bytesTotal, quint64 &bytesSinceLastPoll,
                           bool &downloading) override;
    void cancel() override;

    // Called once the whole body is on disk and the file is closed.
    virtual void downloadFinished();

    // The URL of the file: channel base URL + version + "/" + file name.
    QUrl downloadUrl() const;

    // A body (or a Content-Length) beyond this many bytes fails the attempt
    // at once. The planned size is the limit when one was given; a download
    // without one (-1) has no limit until this is called.
    void setSizeLimit(qint64 bytes) { m_SizeLimit = bytes; }

    // Keeps partial files across attempts, cancellation and destruction, and
    // resumes from one, also from one left in place by an earlier process.
    // Only for callers that check the finished file against a digest: a
    // partial file must never be taken for a whole one. The file is still
    // removed after the last failed attempt.
    void setResumable(bool resumable) { m_Resumable = resumable; }
    // Where the body of the attempt that finished the file began: 0 when the
    // file was fetched whole, else the bytes kept from before it.
    qint64 resumedFrom() const { return m_Offset; }

    // Whether a 206 answer whose Content-Range header is contentRange, and
    // whose Content-Length is contentLength (-1: none), holds exactly the
    // rest of a file of plannedSize bytes (-1: unknown) from offset on. The
    // header comes from the server: anything but "bytes first-last/total"
    // (RFC 7233; total "*" when unknown) with first = offset is refused.
    static bool continuesAt(const QByteArray &contentRange, qint64 contentLength, qint64 offset,
                            qint64 plannedSize);

    // An attempt that receives less than bytesPerSecond on average over a
    // window of polls status polls fails and is retried. For tests; the
    // default is InputLimits::lowSpeedBytesPerSecond over
    // InputLimits::lowSpeedWindowPolls.
    static void setLowSpeedLimit(qint64 bytesPerSecond, int polls);

protected:
    // A sibling failed: a running download ends as failed, its file removed.
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    void startDownload();
    // The single error path of an attempt; true when a new attempt was started.
    bool downloadError(const QString &text);
    // Drops the reply and the partial file (kept when resumable) and resets
    // the attempt's counters.
    void abortTransfer();
    // Copies what the reply has buffered to the file; false after an error.
    bool readReplyData();

    QNetworkAccessManager *m_Manager;
    QNetworkReply *m_Reply;
    int m_IdlePolls;
    QString m_FileName;
    int m_Version;
    QFile m_File;
    int m_Retries;
    qint64 m_LastPolled;
    qint64 m_ExpectedSize;
    qint64 m_InitialExpectedSize;
    qint64 m_Received;
    qint64 m_SizeLimit;
    // Polls of the current low-speed window and m_Received at its start.
    int m_WindowPolls = 0;
    qint64 m_WindowStart = 0;
    bool m_Resumable = false;
    // The server answered a range request for this file wrongly: the
    // remaining attempts ask for the whole file.
    bool m_RangesRefused = false;
    // Bytes of the file kept from before this attempt: the start of the range
    // asked for, 0 for a plain request.
    qint64 m_Offset = 0;
    // The status of this attempt's answer was looked at (takeAnswer).
    bool m_AnswerTaken = false;
    // The answer to this attempt's range request continues the partial file.
    bool m_RangeAccepted = false;

private slots:
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();

private:
    // Writes the first n bytes of m_Gathered; false after the error path ran.
    bool writeGathered(qint64 n);
    // True, after running the error path, when bytes exceed the size limit.
    bool exceedsSizeLimit(qint64 bytes);
    // Decides, once per attempt, on the status of the answer: whether its
    // body is taken, appended to the partial file or refused. False when the
    // attempt ended or started over.
    bool takeAnswer();
    // The part of takeAnswer for an answer to a range request.
    bool takeRangeAnswer(int code);
    // continuesAt for this attempt's answer; range receives its
    // Content-Range, quoted and capped for a message.
    bool isRestOfFile(QString *range) const;
    // The server cannot continue the partial file: it is removed and the
    // file is fetched whole, without spending an attempt.
    void startOverWhole(const QString &text);

    // Chunks read from the reply, waiting to be written together.
    QByteArray m_Gathered;

    Q_DISABLE_COPY(DownloadTaskSpecification)
};
