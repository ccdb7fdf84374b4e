/*
 * Implements the test doubles for the task framework. LeafTask sets its own state from a chosen
 * Behaviour or from calls made by the test. GroupTask feeds leaves to a ComposedTaskSpecification
 * and can add a second batch of children. SignalLog turns every signal of a task into a line of
 * text. The TaskProbe statics are shared by every LeafTask, so a test must reset them with clear()
 * before use. execute() raises running and appends to startOrder, and finish(), fail() and stop()
 * each lower running through leave() while the leaf is still TASK_RUNNING.
 */
#include "testtasks.h"

#include <QCoreApplication>

int TaskProbe::finishedEmissionDepth = 0;
int TaskProbe::executesInsideFinished = 0;
int TaskProbe::running = 0;
int TaskProbe::maxRunning = 0;
QStringList TaskProbe::startOrder;

void TaskProbe::clear()
{
    finishedEmissionDepth = 0;
    executesInsideFinished = 0;
    running = 0;
    maxRunning = 0;
    startOrder.clear();
}

LeafTask::LeafTask(const QString &name, Behaviour behaviour, QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_Name(name)
    , m_Behaviour(behaviour)
{
}

void LeafTask::execute()
{
    // A nonzero depth means execute() was called while some finish() further up the stack is still
    // inside setFinished().
    if (TaskProbe::finishedEmissionDepth > 0)
        ++TaskProbe::executesInsideFinished;
    ++m_ExecuteCount;
    m_TaskState = TASK_RUNNING;
    TaskProbe::startOrder.append(m_Name);
    // The pre-increment updates running first, so maxRunning keeps the peak number of leaves
    // running at once. For example, two leaves started before either ends give 2.
    TaskProbe::maxRunning = qMax(TaskProbe::maxRunning, ++TaskProbe::running);
    switch (m_Behaviour) {
    case FinishAtOnce:
        finish();
        break;
    case FailAtOnce:
        fail(m_Name + QStringLiteral(" failed"));
        break;
    case CancelAtOnce:
        stop();
        break;
    case Manual:
        break;
    }
}

void LeafTask::cancel()
{
    TaskSpecification::cancel();
    // After the base cancel(), a leaf with m_StopOnCancel whose state is TASK_RUNNING or any
    // earlier state ends itself as canceled. This depends on the order of the state values.
    if (m_StopOnCancel && m_TaskState <= TASK_RUNNING)
        stop();
}

void LeafTask::getDownloadStatus(quint64 &bytesDone, quint64 &bytesTotal,
                                 quint64 &bytesSinceLastPoll, bool &downloading)
{
    bytesDone = m_BytesDone;
    bytesTotal = m_BytesTotal;
    bytesSinceLastPoll = m_BytesSinceLastPoll;
    downloading = m_Downloading;
}

void LeafTask::leave()
{
    // Only a leaf still in TASK_RUNNING counts down, which keeps running matched to the increments
    // made in execute().
    if (m_TaskState == TASK_RUNNING)
        --TaskProbe::running;
}

void LeafTask::finish()
{
    leave();
    // The depth brackets setFinished(), so any execute() run by a slot of the finished signal is
    // counted in executesInsideFinished.
    ++TaskProbe::finishedEmissionDepth;
    setFinished();
    --TaskProbe::finishedEmissionDepth;
}

void LeafTask::fail(const QString &why)
{
    leave();
    // An empty reason fails the task without emitting error.
    if (!why.isEmpty())
        emit error(why);
    setFailed();
}

void LeafTask::stop()
{
    leave();
    setCanceled();
}

void LeafTask::handleOtherTaskCancelled(TaskSpecification *other)
{
    ++m_OtherCancelledCount;
    m_LastOther = other;
}

GroupTask::GroupTask(int maxParallel, QObject *parent, qreal weight)
    : ComposedTaskSpecification(maxParallel, parent, weight)
{
}

LeafTask *GroupTask::addLeaf(const QString &name, LeafTask::Behaviour behaviour, qreal weight)
{
    auto *leaf = new LeafTask(name, behaviour, this, weight);
    addSubTask(leaf);
    return leaf;
}

void GroupTask::subtasksDone()
{
    ++m_DoneCount;
    // The second batch is added only when the first batch ended as TASK_FINISHED. The list is
    // copied and cleared first, so the next subtasksDone() falls through to the base class. The
    // return skips the base handling for this round.
    if (!m_SecondBatch.isEmpty() && subTasksResult() == TASK_FINISHED) {
        const QList<TaskSpecification *> batch = m_SecondBatch;
        m_SecondBatch.clear();
        for (TaskSpecification *child : batch)
            addSubTask(child);
        startSubTasks();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}

SignalLog::SignalLog(TaskSpecification *task)
    : QObject(task)
{
    connect(task, &TaskSpecification::finished, this, [this](TaskSpecification *) {
        m_Lines.append(QStringLiteral("finished"));
        ++m_Ends;
    });
    connect(task, &TaskSpecification::canceled, this, [this](TaskSpecification *t) {
        // The state is logged as an integer, so a test can check what state the task was in when
        // canceled was emitted.
        m_Lines.append(QStringLiteral("canceled:%1").arg(int(t->m_TaskState)));
        ++m_Ends;
    });
    connect(task, &TaskSpecification::error, this,
            [this](const QString &text) { m_Lines.append(QStringLiteral("error:") + text); });
    connect(task, &TaskSpecification::message, this,
            [this](const QString &text) { m_Lines.append(QStringLiteral("message:") + text); });
    connect(task, &TaskSpecification::updateProgress, this, [this](qreal value) {
        m_Progress.append(value);
        m_Lines.append(QStringLiteral("progress:%1").arg(value));
    });
}
