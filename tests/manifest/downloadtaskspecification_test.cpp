// The download task against real servers on loopback: nginx for the plain
// transfer, FaultyHttpServer for everything a server can do wrong, over
// plain HTTP and over TLS.
#include "faultyhttpserver.h"
#include "manifest/downloadfiletaskspecification.h"
#include "manifest/downloadtaskspecification.h"
#include "nginxserver.h"
#include "shell/appglobals.h"
#include "shell/configuration.h"
#include "shell/tlssettings.h"
#include "testcertificates.h"
#include "testsandbox.h"
#include "testwait.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace {

constexpr qreal weight = 0.5;
constexpr int version = 7;

// Records every signal of a task in order, as one readable line each.
struct TaskLog : QObject
{
    explicit TaskLog(TaskSpecification *task)
    {
        connect(task, &TaskSpecification::message, this,
                [this](const QString &text) { lines << QStringLiteral("message: ") + text; });
        connect(task, &TaskSpecification::error, this,
                [this](const QString &text) { lines << QStringLiteral("error: ") + text; });
        connect(task, &TaskSpecification::finished, this, [this]() {
            lines << QStringLiteral("finished");
            ++ends;
        });
        connect(task, &TaskSpecification::canceled, this, [this]() {
            lines << QStringLiteral("canceled");
            ++ends;
        });
        connect(task, &TaskSpecification::updateProgress, this,
                [this](qreal value) { progress << value; });
    }
    QStringList lines;
    QList<qreal> progress;
    int ends = 0;
};

struct Status
{
    quint64 done = 0, total = 0, sinceLast = 0;
    bool downloading = false;
};

Status poll(TaskSpecification *task)
{
    Status s;
    task->getDownloadStatus(s.done, s.total, s.sinceLast, s.downloading);
    return s;
}

class DownloadTaskTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_Dir.isValid()); }
    void TearDown() override { AppGlobals::setChannelBaseUrl(QString()); }

    DownloadTaskSpecification *makeTask(const QString &fileName, qint64 expectedSize = -1)
    {
        m_LocalPath = m_Dir.filePath(QStringLiteral("download.bin"));
        auto *task = new DownloadTaskSpecification(&m_Manager, fileName, version, m_LocalPath,
                                                   expectedSize, &m_Owner, weight);
        m_Log.reset(new TaskLog(task));
        return task;
    }
    bool waitForEnd(int timeoutMs = 20000)
    {
        return QTest::qWaitFor([this]() { return m_Log->ends > 0; }, timeoutMs);
    }

    QTemporaryDir m_Dir;
    QNetworkAccessManager m_Manager;
    QObject m_Owner;
    QString m_LocalPath;
    std::unique_ptr<TaskLog> m_Log;
};

// --- the plain transfer, from nginx -------------------------------------------------------

class NginxDownloadTest : public DownloadTaskTest
{
protected:
    static void SetUpTestSuite()
    {
        s_Root = new QTemporaryDir;
        s_Server = new NginxServer;
        const QString release = s_Root->filePath(QStringLiteral("channel/%1").arg(version));
        QDir().mkpath(release + QStringLiteral("/data"));
        ASSERT_TRUE(TestSandbox::writeFile(release + QStringLiteral("/data/file.bin"),
                                           FaultyHttpServer::body(fileSize)));
        s_Server->setAccessLog(true);
        ASSERT_TRUE(s_Server->start(s_Root->path())) << s_Server->errorText().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete s_Server;
        delete s_Root;
    }
    void SetUp() override
    {
        DownloadTaskTest::SetUp();
        AppGlobals::setChannelBaseUrl(s_Server->url(QStringLiteral("/channel/")));
    }

    // The requests nginx logged from the count-th on, once it has logged n.
    static QList<NginxServer::Request> requestsFrom(int count, int n)
    {
        if (!QTest::qWaitFor([&]() { return s_Server->requests().size() >= count + n; }, 10000))
            ADD_FAILURE() << "nginx logged fewer requests than expected";
        return s_Server->requests().mid(count);
    }

    static constexpr int fileSize = 3 * 1024 * 1024 + 123;
    static QTemporaryDir *s_Root;
    static NginxServer *s_Server;
};
QTemporaryDir *NginxDownloadTest::s_Root = nullptr;
NginxServer *NginxDownloadTest::s_Server = nullptr;

TEST_F(NginxDownloadTest, DownloadsFileIntoPlace)
{
    DownloadTaskSpecification *task = makeTask(QStringLiteral("data/file.bin"));
    EXPECT_EQ(task->downloadUrl().toString(),
              s_Server->url(QStringLiteral("/channel/7/data/file.bin")));
    task->execute();
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_RUNNING);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(m_Log->lines,
              (QStringList{QStringLiteral("message: Downloading data/file.bin"),
                           QStringLiteral("message: Downloading data/file.bin finished"),
                           QStringLiteral("finished")}));
    EXPECT_TRUE(TestSandbox::readFile(m_LocalPath) == FaultyHttpServer::body(fileSize));
    // Progress never fell and ended at the weight.
    for (int i = 1; i < m_Log->progress.size(); ++i)
        EXPECT_GE(m_Log->progress[i], m_Log->progress[i - 1]);
    EXPECT_DOUBLE_EQ(m_Log->progress.last(), weight);
    const Status s = poll(task);
    EXPECT_EQ(s.done, quint64(fileSize));
    EXPECT_EQ(s.total, quint64(fileSize));
    EXPECT_EQ(s.sinceLast, quint64(fileSize));
    EXPECT_FALSE(s.downloading);
    EXPECT_EQ(poll(task).sinceLast, 0u);
}

TEST_F(NginxDownloadTest, PlannedSizeDrivesProgressAndIsCapped)
{
    // Planned the real size: progress reaches the weight and never passes it.
    // (A body longer than planned fails: BodyBeyondTheLimitFailsEveryAttempt.)
    DownloadTaskSpecification *task = makeTask(QStringLiteral("data/file.bin"), fileSize);
    task->execute();
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED);
    for (qreal p : qAsConst(m_Log->progress))
        EXPECT_LE(p, weight);
    EXPECT_EQ(poll(task).total, quint64(fileSize));

    // Planned twice the real size: the server's figure never replaces it.
    task = makeTask(QStringLiteral("data/file.bin"), qint64(fileSize) * 2);
    task->execute();
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED);
    ASSERT_GE(m_Log->progress.size(), 2);
    EXPECT_NEAR(m_Log->progress[m_Log->progress.size() - 2], weight / 2, 0.001);
    EXPECT_EQ(poll(task).total, quint64(fileSize) * 2);
}

TEST_F(NginxDownloadTest, MissingFileFailsAfterFiveAttempts)
{
    DownloadTaskSpecification *task = makeTask(QStringLiteral("data/none.bin"));
    task->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(m_Log->lines.count(QStringLiteral("message: data/none.bin returned 404")), 5);
    EXPECT_EQ(m_Log->lines.mid(m_Log->lines.size() - 2),
              (QStringList{QStringLiteral("message: Unable to download data/none.bin"),
                           QStringLiteral("canceled")}));
    EXPECT_FALSE(QFile::exists(m_LocalPath));
}

// A partial file is continued with a range request when the task is
// resumable (nginx answers 206 with the rest only), and fetched whole when it
// is not (the product ini's files, whose partial copies are never checked).
TEST_F(NginxDownloadTest, PartialFileIsContinuedOnlyWhenResumable)
{
    const QByteArray body = FaultyHttpServer::body(fileSize);
    const int half = fileSize / 2;
    for (const bool resumable : {true, false}) {
        SCOPED_TRACE(resumable);
        DownloadTaskSpecification *task = makeTask(QStringLiteral("data/file.bin"), fileSize);
        task->setResumable(resumable);
        ASSERT_TRUE(TestSandbox::writeFile(m_LocalPath, body.left(half)));
        const int before = s_Server->requests().size();
        task->execute();
        ASSERT_TRUE(waitForEnd());
        ASSERT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED);
        EXPECT_TRUE(TestSandbox::readFile(m_LocalPath) == body);
        const QList<NginxServer::Request> served = requestsFrom(before, 1);
        ASSERT_EQ(served.size(), 1);
        EXPECT_EQ(served[0].status, resumable ? 206 : 200);
        EXPECT_EQ(served[0].bytes, resumable ? fileSize - half : fileSize);
        EXPECT_EQ(task->resumedFrom(), resumable ? half : 0);
        QStringList expected{QStringLiteral("message: Downloading data/file.bin"),
                             QStringLiteral("message: Downloading data/file.bin finished"),
                             QStringLiteral("finished")};
        if (resumable)
            expected.insert(
                1, QStringLiteral("message: Resuming data/file.bin from byte %1").arg(half));
        EXPECT_EQ(m_Log->lines, expected);
        // Progress starts at the kept part and counts it in the status.
        for (int i = 1; i < m_Log->progress.size(); ++i)
            EXPECT_GE(m_Log->progress[i], m_Log->progress[i - 1]);
        EXPECT_DOUBLE_EQ(m_Log->progress.last(), weight);
        const Status s = poll(task);
        EXPECT_EQ(s.done, quint64(fileSize));
        EXPECT_EQ(s.sinceLast, quint64(resumable ? fileSize - half : fileSize));
        delete task;
    }
}

// A partial file as long as the planned file has no rest to ask for: it is
// the whole file, wrong, and is fetched whole without a range request.
TEST_F(NginxDownloadTest, PartialFileOfThePlannedSizeIsFetchedWhole)
{
    DownloadTaskSpecification *task = makeTask(QStringLiteral("data/file.bin"), fileSize);
    task->setResumable(true);
    ASSERT_TRUE(TestSandbox::writeFile(m_LocalPath, QByteArray(fileSize, 'x')));
    const int before = s_Server->requests().size();
    task->execute();
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(TestSandbox::readFile(m_LocalPath) == FaultyHttpServer::body(fileSize));
    const QList<NginxServer::Request> served = requestsFrom(before, 1);
    ASSERT_EQ(served.size(), 1);
    EXPECT_EQ(served[0].status, 200);
    EXPECT_EQ(task->resumedFrom(), 0);
}

// The file task continues a partial file and lets the digest decide: a
// partial file that is not the start of the release's file fails the check
// and the file is fetched once more, whole, before anything fails.
TEST_F(NginxDownloadTest, FileTaskChecksTheJoinedFileAndFetchesAWrongOneWhole)
{
    const QByteArray body = FaultyHttpServer::body(fileSize);
    Configuration config;
    config.m_TempDir = m_Dir.path();
    config.m_ClientVersion = version;
    const DownloadEntry entry{
        QStringLiteral("data"), QStringLiteral("file.bin"),
        QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha512).toHex()),
        quint64(fileSize)};
    const QString local = m_Dir.filePath(QStringLiteral("file.bin"));
    struct Case
    {
        const char *name;
        QByteArray partial;
        QList<int> statuses;
        bool checkFailed;
    };
    const int part = 1024 * 1024;
    const Case cases[] = {
        {"start of the file", body.left(part), {206}, false},
        {"start of another file", QByteArray(part, 'x'), {206, 200}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(TestSandbox::writeFile(local, c.partial));
        auto *task = new DownloadFileTaskSpecification(entry, &m_Manager, &config, &m_Owner, 1.0);
        TaskLog log(task);
        const int before = s_Server->requests().size();
        task->execute();
        ASSERT_TRUE(QTest::qWaitFor([&]() { return log.ends > 0; }, 20000));
        EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED)
            << log.lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(TestSandbox::readFile(local) == body);
        const QList<NginxServer::Request> served = requestsFrom(before, c.statuses.size());
        QList<int> statuses;
        for (const NginxServer::Request &request : served)
            statuses << request.status;
        EXPECT_EQ(statuses, c.statuses);
        EXPECT_EQ(served.value(0).bytes, fileSize - part);
        EXPECT_EQ(
            log.lines.contains(QStringLiteral("message: Signature check failed for %1").arg(local)),
            c.checkFailed)
            << log.lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(log.lines.contains(
                      QStringLiteral("message: Downloading file.bin again from its start")),
                  c.checkFailed);
        delete task;
    }
}

// --- a server that misbehaves -------------------------------------------------------------

class FaultyDownloadTest : public DownloadTaskTest
{
protected:
    void SetUp() override
    {
        DownloadTaskTest::SetUp();
        ASSERT_TRUE(m_Server.start());
        AppGlobals::setChannelBaseUrl(m_Server.baseUrl());
    }
    FaultyHttpServer m_Server;
};

struct FailingCase
{
    const char *file;
    const char *attemptMessage; // expected on each of the five attempts; empty: any text
    // Qt itself resends a request once when a fresh connection closes without an answer, so
    // the server may see more requests than there were attempts.
    bool exactHits;
};

class FailingServerTest : public FaultyDownloadTest,
                          public ::testing::WithParamInterface<FailingCase>
{
};

const FailingCase failingCases[] = {
    {"notfound.bin", "notfound.bin returned 404", true},
    {"redirect.bin", "redirect.bin returned 302", true},
    {"short.bin", "", true},
    {"close.bin", "", false},
};

TEST_P(FailingServerTest, FiveAttemptsThenFailureWithoutFile)
{
    const QString file = QString::fromLatin1(GetParam().file);
    DownloadTaskSpecification *task = makeTask(file);
    task->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FAILED);
    const int firstRunHits = m_Server.hits(file);
    if (GetParam().exactHits) {
        EXPECT_EQ(firstRunHits, 5);
    } else {
        EXPECT_GE(firstRunHits, 5);
    }
    EXPECT_EQ(m_Server.hits(QStringLiteral("ok.bin")), 0); // redirections are not followed
    // "Downloading", five attempt messages, "Unable to download", canceled.
    ASSERT_EQ(m_Log->lines.size(), 8) << m_Log->lines.join(QLatin1Char('\n')).toStdString();
    for (int i = 1; i <= 5; ++i) {
        if (*GetParam().attemptMessage)
            EXPECT_EQ(m_Log->lines[i],
                      QStringLiteral("message: ") + QLatin1String(GetParam().attemptMessage));
        else
            EXPECT_TRUE(m_Log->lines[i].startsWith(QStringLiteral("message: ")));
    }
    EXPECT_EQ(m_Log->lines[6], QStringLiteral("message: Unable to download ") + file);
    EXPECT_EQ(m_Log->ends, 1);
    EXPECT_FALSE(QFile::exists(m_LocalPath));
    EXPECT_DOUBLE_EQ(m_Log->progress.last(), 0.0);

    // reset restores the whole budget: five more attempts.
    task->reset();
    m_Log->ends = 0;
    task->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FAILED);
    ASSERT_EQ(m_Log->lines.size(), 16);
    EXPECT_EQ(m_Log->lines.count(QStringLiteral("message: Unable to download ") + file), 2);
    if (GetParam().exactHits) {
        EXPECT_EQ(m_Server.hits(file), 10);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingServerTest, ::testing::ValuesIn(failingCases), [](const auto &row) {
        return std::string(row.param.file).substr(0, std::string(row.param.file).find('.'));
    });

// --- range requests answered well and badly ------------------------------------------------

struct RangeCase
{
    const char *file;
    int hits;
    const char *message; // %1: the start of the range
    bool appended;
};

void PrintTo(const RangeCase &c, std::ostream *os)
{
    *os << c.file;
}

class RangeAnswerTest : public FaultyDownloadTest, public ::testing::WithParamInterface<RangeCase>
{
};

const RangeCase rangeCases[] = {
    {"ranges.bin", 1, "Resuming ranges.bin from byte %1", true},
    {"whole.bin", 1, "whole.bin returned the whole file; downloading it from the start", false},
    {"refuse.bin", 2, "refuse.bin returned 416 for bytes from %1; downloading it whole", false},
    {"wrongstart.bin", 2,
     "wrongstart.bin returned bytes \"bytes 50001-199999/200000\" for bytes from %1; "
     "downloading it whole",
     false},
    {"wrongtotal.bin", 2,
     "wrongtotal.bin returned bytes \"bytes 50000-199999/200001\" for bytes from %1; "
     "downloading it whole",
     false},
    {"norangeheader.bin", 2,
     "norangeheader.bin returned bytes \"\" for bytes from %1; downloading it whole", false},
};

// A resumable task with the first 50000 bytes on disk asks for the rest.
// Whatever the answer, it ends with the whole file and no byte at a wrong
// offset: it appends a 206 for exactly the rest, takes a 200 from the start,
// and asks once more without a range after any other answer.
TEST_P(RangeAnswerTest, EndsWithTheWholeFile)
{
    const RangeCase &c = GetParam();
    const QString file = QString::fromLatin1(c.file);
    const QByteArray body = FaultyHttpServer::body(FaultyHttpServer::bodySize());
    const int kept = 50000;
    DownloadTaskSpecification *task = makeTask(file, body.size());
    task->setResumable(true);
    ASSERT_TRUE(TestSandbox::writeFile(m_LocalPath, body.left(kept)));
    task->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED)
        << m_Log->lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(TestSandbox::readFile(m_LocalPath) == body);
    EXPECT_EQ(m_Server.hits(file), c.hits);
    QList<QByteArray> ranges{"bytes=50000-"};
    if (c.hits == 2)
        ranges << QByteArray();
    EXPECT_EQ(m_Server.ranges(file), ranges);
    EXPECT_EQ(
        m_Log->lines.count(QStringLiteral("message: ") + QString::fromLatin1(c.message).arg(kept)),
        1)
        << m_Log->lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(task->resumedFrom(), c.appended ? kept : 0);
    for (qreal p : qAsConst(m_Log->progress))
        EXPECT_LE(p, weight);
    EXPECT_DOUBLE_EQ(m_Log->progress.last(), weight);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeAnswerTest, ::testing::ValuesIn(rangeCases), [](const auto &row) {
        return std::string(row.param.file).substr(0, std::string(row.param.file).find('.'));
    });

// The Content-Range check, over the forms a server may send.
TEST(ContentRangeTest, OnlyTheExactRestContinuesTheFile)
{
    struct Case
    {
        const char *header;
        qint64 length, offset, planned;
        bool continues;
    };
    const Case cases[] = {
        {"bytes 100-199/200", 100, 100, 200, true},
        {"bytes 100-199/*", -1, 100, 200, true},
        {"BYTES 100-199/200", -1, 100, 200, true},
        {"bytes 100-199/200", -1, 100, -1, true},
        // Less than the rest: taken, and the digest check finds the gap.
        {"bytes 100-149/200", 50, 100, 200, true},
        {"bytes 101-199/200", -1, 100, 200, false},
        {"bytes 0-199/200", 200, 100, 200, false},
        {"bytes 100-199/201", -1, 100, 200, false},
        {"bytes 100-200/*", -1, 100, 200, false},
        {"bytes 100-199/150", -1, 100, -1, false},
        {"bytes 100-99/200", -1, 100, 200, false},
        {"bytes 100-199/200", 99, 100, 200, false},
        {"bytes 100-199/200", 101, 100, 200, false},
        {"", -1, 100, 200, false},
        {"bytes */200", -1, 100, 200, false},
        {"bytes 100-199/200, 0-9/200", -1, 100, 200, false},
        {"bytes 100-1000000000000000000/*", -1, 100, -1, false},
        {"bytes=100-199/200", -1, 100, 200, false},
        {"items 100-199/200", -1, 100, 200, false},
        {"bytes +100-199/200", -1, 100, 200, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DownloadTaskSpecification::continuesAt(c.header, c.length, c.offset, c.planned),
                  c.continues)
            << c.header << " length " << c.length << " offset " << c.offset << " planned "
            << c.planned;
    }
}

// A connection cut in the middle of the body: the retry asks for the rest
// only when the task is resumable.
TEST_F(FaultyDownloadTest, RetryAfterACutConnectionAsksForTheRest)
{
    const QByteArray body = FaultyHttpServer::body(FaultyHttpServer::bodySize());
    DownloadTaskSpecification *task = makeTask(QStringLiteral("cut.bin"), body.size());
    task->setResumable(true);
    task->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED)
        << m_Log->lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(TestSandbox::readFile(m_LocalPath) == body);
    const QList<QByteArray> ranges = m_Server.ranges(QStringLiteral("cut.bin"));
    ASSERT_EQ(ranges.size(), 2);
    EXPECT_EQ(ranges[0], QByteArray());
    // What arrived of the first half is kept, however much of it that was.
    const qint64 from = task->resumedFrom();
    EXPECT_GT(from, 0);
    EXPECT_LE(from, body.size() / 2);
    EXPECT_EQ(ranges[1], "bytes=" + QByteArray::number(from) + '-');
    EXPECT_TRUE(
        m_Log->lines.contains(QStringLiteral("message: Resuming cut.bin from byte %1").arg(from)));
}

// A resumable task keeps its partial file when it is cancelled, told that a
// sibling failed, or destroyed: a later session continues it.
TEST_F(FaultyDownloadTest, ResumableTaskKeepsItsPartialFile)
{
    enum End
    {
        Cancel,
        Sibling,
        Destroy
    };
    for (const End end : {Cancel, Sibling, Destroy}) {
        SCOPED_TRACE(int(end));
        DownloadTaskSpecification *task = makeTask(QStringLiteral("stall.bin"));
        task->setResumable(true);
        QFile::remove(m_LocalPath);
        task->execute();
        ASSERT_TRUE(
            QTest::qWaitFor([&]() { return QFileInfo(m_LocalPath).size() == 1000; }, 10000));
        if (end == Cancel)
            task->cancel();
        else if (end == Sibling)
            ASSERT_TRUE(QMetaObject::invokeMethod(task, "onOtherTaskCancelled",
                                                  Q_ARG(TaskSpecification *, nullptr)));
        else
            delete task;
        EXPECT_EQ(QFileInfo(m_LocalPath).size(), 1000);
    }
}

TEST_F(FaultyDownloadTest, EmptyBodyGivesEmptyFile)
{
    DownloadTaskSpecification *task = makeTask(QStringLiteral("empty.bin"));
    task->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED);
    EXPECT_TRUE(QFile::exists(m_LocalPath));
    EXPECT_EQ(QFileInfo(m_LocalPath).size(), 0);
}

TEST_F(FaultyDownloadTest, BodyWithoutLengthHasNoTotalAndNoProgress)
{
    DownloadTaskSpecification *task = makeTask(QStringLiteral("nolength.bin"));
    task->execute();
    // Poll like the engine while data arrives: no total is ever known.
    QList<Status> polls;
    while (m_Log->ends == 0 && polls.size() < 2000) {
        polls << poll(task);
        QTest::qWait(1);
    }
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED);
    for (const Status &s : qAsConst(polls))
        EXPECT_EQ(s.total, 0u);
    for (int i = 0; i + 1 < m_Log->progress.size(); ++i)
        EXPECT_DOUBLE_EQ(m_Log->progress[i], 0.0);
    EXPECT_DOUBLE_EQ(m_Log->progress.last(), weight);
    EXPECT_TRUE(TestSandbox::readFile(m_LocalPath) ==
                FaultyHttpServer::body(FaultyHttpServer::bodySize()));
}

TEST_F(FaultyDownloadTest, StalledTransferTimesOutOnSixteenthPoll)
{
    DownloadTaskSpecification *task = makeTask(QStringLiteral("stall.bin"));
    task->execute();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return QFileInfo(m_LocalPath).size() == 1000; }, 10000));
    QTest::qWait(50);
    Status first = poll(task);
    EXPECT_TRUE(first.downloading);
    EXPECT_EQ(first.done, 1000u);
    EXPECT_EQ(first.sinceLast, 1000u);
    for (int i = 2; i <= 15; ++i) {
        const Status s = poll(task);
        EXPECT_TRUE(s.downloading) << i;
        EXPECT_EQ(s.sinceLast, 0u) << i;
    }
    EXPECT_EQ(m_Server.hits(QStringLiteral("stall.bin")), 1);
    const int progressBeforeRetry = m_Log->progress.size();
    poll(task);
    EXPECT_TRUE(m_Log->lines.contains(QStringLiteral("message: file stall.bin timed out")));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_RUNNING);
    // A new attempt started at once, with the file truncated and progress reset.
    ASSERT_TRUE(
        QTest::qWaitFor([&]() { return m_Server.hits(QStringLiteral("stall.bin")) == 2; }, 10000));
    EXPECT_TRUE(m_Log->progress.mid(progressBeforeRetry).contains(0.0));

    // Cancel in the middle of the second attempt: no partial file survives.
    ASSERT_TRUE(QTest::qWaitFor([&]() { return QFileInfo(m_LocalPath).size() == 1000; }, 10000));
    task->cancel();
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_CANCELED);
    EXPECT_EQ(m_Log->ends, 1);
    EXPECT_EQ(m_Log->lines.last(), QStringLiteral("canceled"));
    EXPECT_FALSE(QFile::exists(m_LocalPath));
    EXPECT_FALSE(poll(task).downloading);
}

TEST_F(FaultyDownloadTest, CancelOfIdleTaskOnlySetsTheFlag)
{
    DownloadTaskSpecification *task = makeTask(QStringLiteral("ok.bin"));
    task->cancel();
    EXPECT_TRUE(task->m_CancelRequested);
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_IDLE);
    EXPECT_TRUE(m_Log->lines.isEmpty());
    EXPECT_EQ(m_Server.hits(QStringLiteral("ok.bin")), 0);
}

TEST_F(FaultyDownloadTest, SiblingFailureAbortsRunningDownload)
{
    DownloadTaskSpecification *task = makeTask(QStringLiteral("stall.bin"));
    QObject sibling;
    task->execute();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return QFileInfo(m_LocalPath).size() == 1000; }, 10000));
    TaskSpecification *other = makeTask(QStringLiteral("ok.bin"));
    m_Log.reset(new TaskLog(task));
    ASSERT_TRUE(
        QMetaObject::invokeMethod(task, "onOtherTaskCancelled", Q_ARG(TaskSpecification *, other)));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(m_Log->lines, (QStringList{QStringLiteral("message: Abort downloading stall.bin"),
                                         QStringLiteral("canceled")}));
    EXPECT_FALSE(QFile::exists(m_Dir.filePath(QStringLiteral("download.bin"))));
}

TEST_F(FaultyDownloadTest, UncreatableFileFailsWithoutRequest)
{
    auto *task = new DownloadTaskSpecification(
        &m_Manager, QStringLiteral("ok.bin"), version,
        m_Dir.filePath(QStringLiteral("missing/dir/file.bin")), -1, &m_Owner, weight);
    m_Log.reset(new TaskLog(task));
    task->execute();
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(m_Log->lines,
              (QStringList{QStringLiteral("message: Downloading ok.bin"),
                           QStringLiteral("error: Unable to create file %1 for saving")
                               .arg(m_Dir.filePath(QStringLiteral("missing/dir/file.bin"))),
                           QStringLiteral("canceled")}));
    drainEvents();
    EXPECT_EQ(m_Server.hits(QStringLiteral("ok.bin")), 0);
}

// A full disk, imitated with a file size limit: every attempt fails on write
// and nothing is left behind.
TEST_F(FaultyDownloadTest, FullDiskFailsEveryAttempt)
{
    struct rlimit old
    {
    };
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit limited = old;
    limited.rlim_cur = 64 * 1024;
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    DownloadTaskSpecification *task = makeTask(QStringLiteral("ok.bin"));
    task->execute();
    const bool ended = waitForEnd();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(ended);
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(m_Server.hits(QStringLiteral("ok.bin")), 5);
    EXPECT_EQ(m_Log->lines.size(), 8) << m_Log->lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(QFile::exists(m_LocalPath));
}

TEST_F(FaultyDownloadTest, DestroyedTaskLeavesNoPartialFile)
{
    DownloadTaskSpecification *task = makeTask(QStringLiteral("stall.bin"));
    task->execute();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return QFileInfo(m_LocalPath).size() == 1000; }, 10000));
    delete task;
    EXPECT_FALSE(QFile::exists(m_LocalPath));
}

// A body longer than the limit fails its attempt as soon as it goes past it,
// whether the server announced the length or not; no attempt keeps more than
// the limit on disk.
TEST_F(FaultyDownloadTest, BodyBeyondTheLimitFailsEveryAttempt)
{
    struct Case
    {
        const char *file;
        qint64 plannedSize; // -1: none, the limit is set instead
        qint64 limit;
        int kept; // bytes of a partial file of a resumable task; -1: not resumable
    };
    const Case cases[] = {
        {"endless.bin", 1000, 1000, -1},
        {"huge.bin", 1000, 1000, -1},
        {"endless.bin", -1, 300000, -1},
        // The limit holds for the kept part and the rest together.
        {"endless206.bin", 200000, 200000, 150000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const QString file = QString::fromLatin1(c.file);
        DownloadTaskSpecification *task = makeTask(file, c.plannedSize);
        if (c.plannedSize < 0)
            task->setSizeLimit(c.limit);
        if (c.kept >= 0) {
            task->setResumable(true);
            ASSERT_TRUE(TestSandbox::writeFile(m_LocalPath, QByteArray(c.kept, 'k')));
        }
        qint64 largest = 0;
        QObject::connect(task, &TaskSpecification::message, [&](const QString &) {
            largest = qMax(largest, QFileInfo(m_LocalPath).size());
        });
        task->execute();
        ASSERT_TRUE(waitForEnd(60000));
        EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FAILED);
        EXPECT_EQ(m_Log->lines.count(
                      QStringLiteral("message: %1 is larger than %2 bytes").arg(file).arg(c.limit)),
                  5)
            << m_Log->lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_LE(largest, c.limit);
        EXPECT_FALSE(QFile::exists(m_LocalPath));
        delete task;
    }
}

// A server that sends a byte now and then is never idle long enough for the
// time-out; the average rate over a window of polls ends the attempt.
TEST_F(FaultyDownloadTest, TrickleBelowTheLowSpeedLimitIsRetried)
{
    DownloadTaskSpecification::setLowSpeedLimit(1024, 3);
    DownloadTaskSpecification *task = makeTask(QStringLiteral("trickle.bin"));
    task->execute();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return QFileInfo(m_LocalPath).size() > 0; }, 10000));
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(20);
        poll(task);
    }
    DownloadTaskSpecification::setLowSpeedLimit(1024, 60);
    const QStringList slow =
        m_Log->lines.filter(QStringLiteral("message: file trickle.bin too slow: "));
    ASSERT_EQ(slow.size(), 1) << m_Log->lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(slow.first().endsWith(QStringLiteral(" bytes in 3 s")));
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_RUNNING);
    EXPECT_TRUE(QTest::qWaitFor([&]() { return m_Server.hits(QStringLiteral("trickle.bin")) == 2; },
                                10000));
    task->cancel();
}

// --- the same over TLS --------------------------------------------------------------------

// FaultyHttpServer behind a certificate of a test CA that update.ini's CA
// bundle names, as a private deployment would have it: resumption, the
// time-out, the low-speed limit and the size caps work as over plain HTTP
// (TLS hands the body over in records, so a cut or a stall falls elsewhere).
class TlsDownloadTest : public DownloadTaskTest
{
protected:
    static void SetUpTestSuite()
    {
        s_Default = new QSslConfiguration(QSslConfiguration::defaultConfiguration());
        s_Dir = new QTemporaryDir;
        s_Certificates = new TestCertificates(s_Dir->path());
        s_Ready = s_Certificates->makeCa() &&
                  s_Certificates->make(QStringLiteral("server"), QStringLiteral("IP:127.0.0.1"), 2,
                                       false) &&
                  s_Certificates->make(QStringLiteral("stranger"), QStringLiteral("IP:127.0.0.1"),
                                       2, true) &&
                  TestSandbox::writeFile(
                      configDir() + QStringLiteral("update.ini"),
                      "[update]\ncabundle=" + s_Certificates->caBundle().toUtf8() + '\n') &&
                  TlsSettings::applyCaBundle() == 1;
    }
    static void TearDownTestSuite()
    {
        QSslConfiguration::setDefaultConfiguration(*s_Default);
        QFile::remove(configDir() + QStringLiteral("update.ini"));
        delete s_Certificates;
        delete s_Dir;
        delete s_Default;
    }
    void SetUp() override
    {
        DownloadTaskTest::SetUp();
        ASSERT_TRUE(s_Ready);
        ASSERT_TRUE(m_Server.setTls(s_Certificates->certificateOf(QStringLiteral("server")),
                                    s_Certificates->keyOf(QStringLiteral("server"))));
        ASSERT_TRUE(m_Server.start());
        ASSERT_TRUE(m_Server.baseUrl().startsWith(QStringLiteral("https://")));
        AppGlobals::setChannelBaseUrl(m_Server.baseUrl());
    }
    QString logText() const { return m_Log->lines.join(QLatin1Char('\n')); }

    FaultyHttpServer m_Server;
    static QSslConfiguration *s_Default;
    static QTemporaryDir *s_Dir;
    static TestCertificates *s_Certificates;
    static bool s_Ready;
};
QSslConfiguration *TlsDownloadTest::s_Default = nullptr;
QTemporaryDir *TlsDownloadTest::s_Dir = nullptr;
TestCertificates *TlsDownloadTest::s_Certificates = nullptr;
bool TlsDownloadTest::s_Ready = false;

// A kept part is continued with a range request, a wrong answer to it is
// fetched whole, and a connection cut in the middle is continued.
TEST_F(TlsDownloadTest, PartialFilesAreContinuedOverTls)
{
    const QByteArray body = FaultyHttpServer::body(FaultyHttpServer::bodySize());
    const int kept = 50000;
    for (const RangeCase &c : {rangeCases[0], rangeCases[3]}) {
        SCOPED_TRACE(c.file);
        const QString file = QString::fromLatin1(c.file);
        DownloadTaskSpecification *task = makeTask(file, body.size());
        task->setResumable(true);
        ASSERT_TRUE(TestSandbox::writeFile(m_LocalPath, body.left(kept)));
        task->execute();
        ASSERT_TRUE(waitForEnd());
        EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED) << logText().toStdString();
        EXPECT_TRUE(TestSandbox::readFile(m_LocalPath) == body);
        EXPECT_EQ(m_Server.hits(file), c.hits);
        EXPECT_EQ(m_Server.ranges(file).value(0), QByteArray("bytes=50000-"));
        EXPECT_EQ(logText().count(QString::fromLatin1(c.message).arg(kept)), 1)
            << logText().toStdString();
        EXPECT_EQ(task->resumedFrom(), c.appended ? kept : 0);
        delete task;
    }

    DownloadTaskSpecification *task = makeTask(QStringLiteral("cut.bin"), body.size());
    task->setResumable(true);
    QFile::remove(m_LocalPath);
    task->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED) << logText().toStdString();
    EXPECT_TRUE(TestSandbox::readFile(m_LocalPath) == body);
    const QList<QByteArray> ranges = m_Server.ranges(QStringLiteral("cut.bin"));
    ASSERT_EQ(ranges.size(), 2);
    const qint64 from = task->resumedFrom();
    EXPECT_GT(from, 0);
    EXPECT_LE(from, body.size() / 2);
    EXPECT_EQ(ranges[1], "bytes=" + QByteArray::number(from) + '-');
}

// nginx serving TLS continues a kept half with 206 and the rest only, as
// over plain HTTP.
TEST_F(TlsDownloadTest, NginxOverTlsSendsOnlyTheRest)
{
    QTemporaryDir root;
    const int size = 3 * 1024 * 1024 + 123;
    const QByteArray body = FaultyHttpServer::body(size);
    ASSERT_TRUE(QDir().mkpath(root.filePath(QStringLiteral("%1/data").arg(version))));
    ASSERT_TRUE(TestSandbox::writeFile(
        root.filePath(QStringLiteral("%1/data/file.bin").arg(version)), body));
    NginxServer nginx;
    nginx.setAccessLog(true);
    nginx.setTls(s_Certificates->certificateOf(QStringLiteral("server")),
                 s_Certificates->keyOf(QStringLiteral("server")));
    ASSERT_TRUE(nginx.start(root.path())) << nginx.errorText().toStdString();
    AppGlobals::setChannelBaseUrl(nginx.url(QStringLiteral("/")));
    ASSERT_TRUE(nginx.url().startsWith(QStringLiteral("https://")));
    const int half = size / 2;
    DownloadTaskSpecification *task = makeTask(QStringLiteral("data/file.bin"), size);
    task->setResumable(true);
    ASSERT_TRUE(TestSandbox::writeFile(m_LocalPath, body.left(half)));
    task->execute();
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(task->m_TaskState, TaskSpecification::TASK_FINISHED) << logText().toStdString();
    EXPECT_TRUE(TestSandbox::readFile(m_LocalPath) == body);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !nginx.requests().isEmpty(); }, 10000));
    const QList<NginxServer::Request> served = nginx.requests();
    ASSERT_EQ(served.size(), 1);
    EXPECT_EQ(served[0].status, 206);
    EXPECT_EQ(served[0].bytes, size - half);
    EXPECT_EQ(task->resumedFrom(), half);
    delete task;
}

// The size caps end every attempt as soon as the body goes past them,
// announced or not, the kept part of a continued file counted.
TEST_F(TlsDownloadTest, SizeCapsHoldOverTls)
{
    struct Case
    {
        const char *file;
        qint64 plannedSize; // -1: none, the limit is set instead
        qint64 limit;
        int kept; // bytes of a partial file of a resumable task; -1: not resumable
    };
    const Case cases[] = {
        {"endless.bin", 1000, 1000, -1},
        {"huge.bin", 1000, 1000, -1},
        {"endless.bin", -1, 300000, -1},
        {"endless206.bin", 200000, 200000, 150000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const QString file = QString::fromLatin1(c.file);
        DownloadTaskSpecification *task = makeTask(file, c.plannedSize);
        if (c.plannedSize < 0)
            task->setSizeLimit(c.limit);
        if (c.kept >= 0) {
            task->setResumable(true);
            ASSERT_TRUE(TestSandbox::writeFile(m_LocalPath, QByteArray(c.kept, 'k')));
        }
        qint64 largest = 0;
        QObject::connect(task, &TaskSpecification::message, [&](const QString &) {
            largest = qMax(largest, QFileInfo(m_LocalPath).size());
        });
        task->execute();
        ASSERT_TRUE(waitForEnd(60000));
        EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FAILED);
        EXPECT_EQ(m_Log->lines.count(
                      QStringLiteral("message: %1 is larger than %2 bytes").arg(file).arg(c.limit)),
                  5)
            << logText().toStdString();
        EXPECT_LE(largest, c.limit);
        EXPECT_FALSE(QFile::exists(m_LocalPath));
        delete task;
    }
}

// A server that goes silent after the handshake and the first bytes times
// out on the sixteenth poll; one that trickles is ended by the low-speed
// limit. Both are tried again.
TEST_F(TlsDownloadTest, StallAndTrickleEndTheAttemptOverTls)
{
    DownloadTaskSpecification *task = makeTask(QStringLiteral("stall.bin"));
    task->execute();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return QFileInfo(m_LocalPath).size() == 1000; }, 10000));
    QTest::qWait(50);
    for (int i = 1; i <= 15; ++i)
        EXPECT_TRUE(poll(task).downloading) << i;
    EXPECT_FALSE(logText().contains(QStringLiteral("timed out")));
    poll(task);
    EXPECT_TRUE(m_Log->lines.contains(QStringLiteral("message: file stall.bin timed out")))
        << logText().toStdString();
    EXPECT_TRUE(
        QTest::qWaitFor([&]() { return m_Server.hits(QStringLiteral("stall.bin")) == 2; }, 10000));
    task->cancel();
    delete task;

    DownloadTaskSpecification::setLowSpeedLimit(1024, 3);
    task = makeTask(QStringLiteral("trickle.bin"));
    task->execute();
    ASSERT_TRUE(QTest::qWaitFor([&]() { return QFileInfo(m_LocalPath).size() > 0; }, 10000));
    for (int i = 0; i < 3; ++i) {
        QTest::qWait(20);
        poll(task);
    }
    DownloadTaskSpecification::setLowSpeedLimit(1024, 60);
    EXPECT_EQ(m_Log->lines.filter(QStringLiteral("message: file trickle.bin too slow: ")).size(), 1)
        << logText().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&]() { return m_Server.hits(QStringLiteral("trickle.bin")) == 2; },
                                10000));
    task->cancel();
}

// A certificate outside the store and the bundle fails each of the five
// attempts with a message that says so; nothing is requested or kept.
TEST_F(TlsDownloadTest, RefusedCertificateFailsEveryAttempt)
{
    FaultyHttpServer stranger;
    ASSERT_TRUE(stranger.setTls(s_Certificates->certificateOf(QStringLiteral("stranger")),
                                s_Certificates->keyOf(QStringLiteral("stranger"))));
    ASSERT_TRUE(stranger.start());
    AppGlobals::setChannelBaseUrl(stranger.baseUrl());
    DownloadTaskSpecification *task = makeTask(QStringLiteral("ok.bin"));
    task->execute();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(task->m_TaskState, TaskSpecification::TASK_FAILED);
    EXPECT_EQ(m_Log->lines
                  .filter(QStringLiteral("message: TLS certificate check failed for https://"
                                         "127.0.0.1:"))
                  .size(),
              5)
        << logText().toStdString();
    EXPECT_TRUE(logText().contains(QStringLiteral("self signed"), Qt::CaseInsensitive) ||
                logText().contains(QStringLiteral("self-signed"), Qt::CaseInsensitive))
        << logText().toStdString();
    EXPECT_EQ(stranger.hits(QStringLiteral("ok.bin")), 0);
    EXPECT_FALSE(QFile::exists(m_LocalPath));
}

} // namespace
