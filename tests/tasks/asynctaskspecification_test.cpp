/*
 * Tests ASyncTaskSpecification and GroupTask with scripted work: ScriptFunc replays a Script's
 * messages, progress and result, and ScriptTask creates it and counts runDone calls. A shared
 * WorkRecord, updated atomically from worker threads, lets each test and TearDown check that the
 * work never ran on the main thread, was deleted on its own thread, and was deleted once per run.
 * Tests wait through the event loop with waitFor and drainEvents, because worker signals arrive
 * queued. A QSemaphore gate holds work mid-run, so cancellation, reset and deletion can happen
 * while it still runs.
 */
#include "tasks/asynctaskspecification.h"
#include "testtasks.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

namespace {

// What the work objects observed, shared with the test across threads.
struct WorkRecord
{
    // Number of run() calls, counted before the gate so a held run already counts.
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
    std::atomic<int> ranOnMainThread{0};
    // Counts work objects destroyed on a thread other than the one they belong to.
    std::atomic<int> deletedByAnotherThread{0};
    // running is the number of run() calls in progress; maxRunning is its peak.
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
};

struct Script
{
    QStringList messages;  // emitted in order, each followed by its progress
    QList<qreal> progress; // one entry per message
    QString errorText;     // emitted before a false result
    bool result = true;
    std::shared_ptr<QSemaphore> gate; // run() waits for one permit when set
};

// A work object that plays a script: messages and progress, then a result.
class ScriptFunc : public ASyncFunc
{
public:
    // The main thread is passed in so that run() can tell whether it was called there.
    ScriptFunc(const Script &script, std::shared_ptr<WorkRecord> record, QThread *mainThread)
        : m_Script(script)
        , m_Record(std::move(record))
        , m_MainThread(mainThread)
    {
    }
    ~ScriptFunc() override
    {
        if (thread() != QThread::currentThread())
            ++m_Record->deletedByAnotherThread;
        ++m_Record->deleted;
    }

    bool run() override
    {
        // Raises the peak to now unless another thread already stored more; a failed
        // compare_exchange_weak reloads seen, so the loop ends once seen >= now. Example: with one
        // run active, a second gives now=2, and the stored 1 becomes 2.
        const int now = ++m_Record->running;
        int seen = m_Record->maxRunning.load();
        while (now > seen && !m_Record->maxRunning.compare_exchange_weak(seen, now)) {
        }
        ++m_Record->runs;
        if (QThread::currentThread() == m_MainThread)
            ++m_Record->ranOnMainThread;
        if (m_Script.gate)
            m_Script.gate->acquire();
        for (int i = 0; i < m_Script.messages.size(); ++i) {
            emit message(m_Script.messages[i]);
            // Progress is emitted only for messages that have an entry, so a shorter progress list
            // is allowed.
            if (i < m_Script.progress.size())
                emit progress(m_Script.progress[i]);
        }
        if (!m_Script.errorText.isEmpty())
            emit error(m_Script.errorText);
        --m_Record->running;
        return m_Script.result;
    }

private:
    Script m_Script;
    std::shared_ptr<WorkRecord> m_Record;
    QThread *m_MainThread;
};

class ScriptTask : public ASyncTaskSpecification
{
public:
    ScriptTask(const Script &script, std::shared_ptr<WorkRecord> record, QObject *parent,
               qreal weight)
        : ASyncTaskSpecification(parent, weight)
        , m_Script(script)
        , m_Record(std::move(record))
    {
    }

    // Exposes the protected setCanceled, ending the task while its work may still be running.
    void abandon() { setCanceled(); }
    int m_RunDoneCalls = 0;
    int m_RunDoneOffMainThread = 0;

protected:
    // Each call makes a new work object that copies the script and shares the record.
    ASyncFunc *createFunc() override
    {
        return new ScriptFunc(m_Script, m_Record, QCoreApplication::instance()->thread());
    }
    // Counts calls and calls off the main thread, then defers to the base class, so the task's
    // state handling is unchanged.
    void runDone(bool res) override
    {
        ++m_RunDoneCalls;
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            ++m_RunDoneOffMainThread;
        ASyncTaskSpecification::runDone(res);
    }

private:
    Script m_Script;
    std::shared_ptr<WorkRecord> m_Record;
};

class ASyncTask : public ::testing::Test
{
protected:
    void SetUp() override { TaskProbe::clear(); }
    // Waits for all pool work and drains deferred deletions before the checks, so work objects
    // deleted late are counted. deleted == runs means every work object that ran was deleted, and
    // no other was.
    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone();
        drainEvents();
        EXPECT_EQ(m_Record->ranOnMainThread, 0);
        EXPECT_EQ(m_Record->deletedByAnotherThread, 0);
        EXPECT_EQ(m_Record->deleted.load(), m_Record->runs.load());
    }
    // Sleeps in the event loop until done() holds; the workers' queued
    // signals wake it up.
    static bool waitFor(const std::function<bool()> &done)
    {
        QTimer wakeUp; // bounds each sleep, so the time limit is checked
        wakeUp.start(50);
        QElapsedTimer clock;
        clock.start();
        QEventLoop loop;
        while (!done()) {
            // Returns false after 10 seconds, so a missing signal fails the ASSERT instead of
            // hanging the test.
            if (clock.hasExpired(10000))
                return false;
            // Blocks until some event arrives, at most until the 50 ms timer fires.
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    // A fresh record for each test, shared with every work object the test creates.
    std::shared_ptr<WorkRecord> m_Record = std::make_shared<WorkRecord>();
};

class ASyncResult : public ASyncTask, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ASyncResult, WorkerSignalsArriveInOrderBeforeTheResult)
{
    const bool ok = GetParam();
    Script script;
    script.messages =
        QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")};
    script.progress = {0.25, 0.5, 1.0};
    script.result = ok;
    if (!ok)
        script.errorText = QStringLiteral("it broke");
    ScriptTask task(script, m_Record, nullptr, 0.4);
    SignalLog log(&task);
    // execute() returns at once: the task is already running, but its signals are queued until the
    // event loop runs.
    task.execute();
    EXPECT_EQ(task.m_TaskState, TaskSpecification::TASK_RUNNING);
    EXPECT_TRUE(log.m_Lines.isEmpty()) << "nothing arrives before the event loop runs";
    ASSERT_TRUE(waitFor([&] { return log.m_Ends > 0; }));

    // Progress is scaled by the task's weight: 0.25, 0.5 and 1.0 times 0.4 give 0.1, 0.2 and 0.4.
    QStringList expected{QStringLiteral("message:one"),   QStringLiteral("progress:0.1"),
                         QStringLiteral("message:two"),   QStringLiteral("progress:0.2"),
                         QStringLiteral("message:three"), QStringLiteral("progress:0.4")};
    // On success, a final progress of the full weight precedes "finished"; on failure, the error
    // text is followed by the canceled line.
    if (ok) {
        expected << QStringLiteral("progress:0.4") << QStringLiteral("finished");
    } else {
        expected << QStringLiteral("error:it broke") << QStringLiteral("canceled:3");
    }
    EXPECT_EQ(log.m_Lines, expected);
    EXPECT_EQ(task.m_TaskState,
              ok ? TaskSpecification::TASK_FINISHED : TaskSpecification::TASK_FAILED);
    EXPECT_EQ(task.m_RunDoneOffMainThread, 0);
}

INSTANTIATE_TEST_SUITE_P(Result, ASyncResult, ::testing::Bool());

// An empty script emits nothing, yet the task still reports its whole weight, 0.3, and finishes.
TEST_F(ASyncTask, SilentWorkStillEndsTheTask)
{
    ScriptTask task(Script{}, m_Record, nullptr, 0.3);
    SignalLog log(&task);
    task.execute();
    ASSERT_TRUE(waitFor([&] { return log.m_Ends > 0; }));
    EXPECT_EQ(log.m_Lines,
              (QStringList{QStringLiteral("progress:0.3"), QStringLiteral("finished")}));
}

// The task leaves TASK_RUNNING while its work still runs: the late result and
// progress must change nothing.
class LateResult : public ASyncTask, public ::testing::WithParamInterface<bool>
{
};

TEST_P(LateResult, IsIgnored)
{
    const bool byReset = GetParam();
    Script script;
    script.messages = QStringList{QStringLiteral("late")};
    script.progress = {0.5};
    script.gate = std::make_shared<QSemaphore>();
    // The gate keeps the work blocked until the task has already left TASK_RUNNING.
    ScriptTask task(script, m_Record, nullptr, 1);
    SignalLog log(&task);
    task.execute();
    if (byReset) {
        // reset() waits for the pool, so the work must be able to end.
        script.gate->release();
        task.reset();
        // reset() has deleted the work object before returning.
        EXPECT_EQ(m_Record->deleted, 1);
    } else {
        task.abandon();
        script.gate->release();
    }
    QThreadPool::globalInstance()->waitForDone();
    drainEvents();
    const TaskSpecification::TaskState expected =
        byReset ? TaskSpecification::TASK_IDLE : TaskSpecification::TASK_CANCELED;
    EXPECT_EQ(task.m_TaskState, expected);
    // Late progress from the work leaves the done amount at 0. runDone is still called once, and
    // only abandon() produces an end signal.
    EXPECT_EQ(task.m_DoneAmount, 0);
    EXPECT_EQ(log.m_Ends, byReset ? 0 : 1);
    EXPECT_EQ(task.m_RunDoneCalls, 1);
    EXPECT_FALSE(log.m_Lines.contains(QStringLiteral("finished")));
}

INSTANTIATE_TEST_SUITE_P(LeftBy, LateResult, ::testing::Bool());

TEST_F(ASyncTask, TaskDeletedWhileItsWorkRunsIsNotReached)
{
    Script script;
    script.messages = QStringList{QStringLiteral("to nobody")};
    script.progress = {0.5};
    script.gate = std::make_shared<QSemaphore>();
    auto *task = new ScriptTask(script, m_Record, nullptr, 1);
    task->execute();
    // The work is still blocked at the gate when its task is deleted; it finishes afterwards, and
    // its object must still be deleted once.
    delete task;
    script.gate->release();
    QThreadPool::globalInstance()->waitForDone();
    drainEvents();
    EXPECT_EQ(m_Record->deleted, 1);
}

// Many small jobs through groups with different parallel limits: every task
// ends once, the group once, and no more work runs at once than allowed.
class ASyncGroup : public ASyncTask, public ::testing::WithParamInterface<int>
{
};

TEST_P(ASyncGroup, RunsEveryJobWithinTheLimit)
{
    const int limit = GetParam();
    const int jobs = 40;
    // A limit of 1 runs the jobs one at a time; 8 lets them overlap. With 40 jobs each weighing
    // 1/40, the group's done amount reaches 1.0.
    GroupTask group(limit, nullptr, 1);
    SignalLog log(&group);
    QList<ScriptTask *> tasks;
    for (int i = 0; i < jobs; ++i) {
        Script script;
        for (int step = 1; step <= 4; ++step) {
            script.messages << QStringLiteral("%1.%2").arg(i).arg(step);
            script.progress << step / 4.0;
        }
        // Parented to the group, so the group owns the tasks; the list only keeps pointers to read
        // their counters.
        tasks << new ScriptTask(script, m_Record, &group, 1.0 / jobs);
        group.add(tasks.last());
    }
    group.execute();
    ASSERT_TRUE(waitFor([&] { return log.m_Ends > 0; }));
    EXPECT_EQ(group.m_TaskState, TaskSpecification::TASK_FINISHED);
    EXPECT_NEAR(group.m_DoneAmount, 1.0, 1e-9);
    EXPECT_LE(m_Record->maxRunning.load(), limit);
    EXPECT_EQ(m_Record->runs, jobs);
    // Each task's lines arrive in the order its work emitted them.
    QStringList messages;
    for (const QString &line : qAsConst(log.m_Lines)) {
        if (line.startsWith(QStringLiteral("message:")))
            messages << line.mid(8);
    }
    ASSERT_EQ(messages.size(), jobs * 4);
    // Other jobs' lines interleave, so each job's steps are filtered out and must run 1, 2, 3, 4
    // in order.
    for (int i = 0; i < jobs; ++i) {
        int last = 0;
        for (const QString &m : qAsConst(messages)) {
            if (m.section(QLatin1Char('.'), 0, 0).toInt() != i)
                continue;
            const int step = m.section(QLatin1Char('.'), 1, 1).toInt();
            EXPECT_EQ(step, last + 1) << i;
            last = step;
        }
    }
    // Draining after the end reveals any second end signal of the group.
    drainEvents();
    EXPECT_EQ(log.m_Ends, 1);
    for (ScriptTask *task : qAsConst(tasks))
        EXPECT_EQ(task->m_RunDoneCalls, 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, ASyncGroup, ::testing::Values(1, 2, 8));

TEST_F(ASyncTask, CancelledGroupWaitsForRunningWork)
{
    auto gate = std::make_shared<QSemaphore>();
    GroupTask group(2, nullptr, 1);
    SignalLog log(&group);
    QList<ScriptTask *> tasks;
    for (int i = 0; i < 4; ++i) {
        Script script;
        script.gate = gate;
        tasks << new ScriptTask(script, m_Record, &group, 0.25);
        group.add(tasks.last());
    }
    group.execute();
    // With a limit of 2, two of the four tasks start and block at the gate.
    ASSERT_TRUE(waitFor([&] { return m_Record->runs == 2; }));
    group.cancel();
    drainEvents();
    EXPECT_EQ(log.m_Ends, 0) << "work still runs";
    // Four permits are more than the two running tasks need; runs staying at 2 shows that the
    // cancel kept the idle tasks from starting.
    gate->release(4);
    ASSERT_TRUE(waitFor([&] { return log.m_Ends > 0; }));
    EXPECT_EQ(group.m_TaskState, TaskSpecification::TASK_CANCELED);
    // The two started tasks finish normally once released, while the other two stay idle.
    EXPECT_EQ(tasks[0]->m_TaskState, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(tasks[1]->m_TaskState, TaskSpecification::TASK_FINISHED);
    EXPECT_EQ(tasks[2]->m_TaskState, TaskSpecification::TASK_IDLE);
    EXPECT_EQ(tasks[3]->m_TaskState, TaskSpecification::TASK_IDLE);
    EXPECT_EQ(m_Record->runs, 2);
}

} // namespace
