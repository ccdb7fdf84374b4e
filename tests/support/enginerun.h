#pragma once

// One update engine session from initialize() to its end, with every signal
// the engine reports recorded: the harness the session and installation
// tests share. Header-only, so that only tests linking the session layer
// include it.

#include "session/updateengine.h"
#include "shell/configuration.h"

#include <QSignalSpy>
#include <QStringList>
#include <QTest>

struct EngineRun
{
    explicit EngineRun(Configuration *config)
        : engine(config, nullptr)
        , messages(&engine, SIGNAL(message(QString)))
        , errors(&engine, SIGNAL(error(QString)))
        , fatal(&engine, SIGNAL(fatalError(QString)))
        , progress(&engine, SIGNAL(updateProgress(qreal)))
        , polls(&engine, SIGNAL(downloadProgress(qulonglong, qulonglong, qulonglong, bool)))
        , finished(&engine, SIGNAL(updateFinished()))
        , canceled(&engine, SIGNAL(updateCanceled()))
    {
    }

    static constexpr int kDefaultWaitMs = 90000;

    bool start() { return engine.initialize() && engine.startUpdate(); }
    bool waitForEnd(int timeoutMs = kDefaultWaitMs)
    {
        return QTest::qWaitFor([this] { return !finished.isEmpty() || !canceled.isEmpty(); },
                               timeoutMs);
    }
    // start() and waitForEnd() in one.
    bool run(int timeoutMs = kDefaultWaitMs) { return start() && waitForEnd(timeoutMs); }

    QStringList messageTexts() const
    {
        QStringList texts;
        for (const QList<QVariant> &args : messages)
            texts << args.value(0).toString();
        return texts;
    }
    QString log() const { return messageTexts().join(QLatin1Char('\n')); }
    // The last report is the root's own end (its full weight); the one
    // before it is the sum of its steps.
    qreal lastStepProgress() const
    {
        return progress.size() < 2 ? 0 : progress.at(progress.size() - 2).value(0).toReal();
    }

    UpdateEngine engine;
    QSignalSpy messages;
    QSignalSpy errors;
    QSignalSpy fatal;
    QSignalSpy progress;
    QSignalSpy polls;
    QSignalSpy finished;
    QSignalSpy canceled;
};
