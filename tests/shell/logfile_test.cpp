/*
 * Checks LogFile: logging is on only when a qvx_update_log marker, file or directory, sits in the
 * given directory, and logs then go under a quorvex_update_log subdirectory, each file named after
 * its start time to the second. formatLine fixes the line layout, several starts in one second
 * each get a file of their own, and lines written from several threads stay whole and in each
 * thread's order.
 */
#include "shell/logfile.h"

#include "qtprinters.h"
#include "testsandbox.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Has 500 ms so the millisecond field shows in formatted lines, while log file names drop
// everything below the second.
const QDateTime startTime(QDate(2016, 5, 4), QTime(13, 7, 42, 500));

// The log subdirectory, named differently from the marker that enables logging.
QString logDir(const QTemporaryDir &temp)
{
    return temp.path() + QStringLiteral("/quorvex_update_log");
}

// Without the marker open fails, writes are dropped, and the directory stays empty.
TEST(LogFileTest, WithoutMarkerNothingIsCreated)
{
    QTemporaryDir temp;
    LogFile log(temp.path());
    EXPECT_FALSE(log.isEnabled());
    EXPECT_FALSE(log.open(startTime));
    log.write(QtWarningMsg, QStringLiteral("x"));
    log.write(QtCriticalMsg, QStringLiteral("y"));
    EXPECT_TRUE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST(LogFileTest, MarkerCreatesDirectoryAndFileNamedAfterTheStart)
{
    for (const bool markerIsDirectory : {false, true}) {
        QTemporaryDir temp;
        const QString marker = temp.path() + QStringLiteral("/qvx_update_log");
        if (markerIsDirectory)
            ASSERT_TRUE(QDir().mkdir(marker));
        else
            ASSERT_TRUE(TestSandbox::writeFile(marker, {}));

        LogFile log(temp.path());
        ASSERT_TRUE(log.open(startTime));
        log.write(QtWarningMsg, QStringLiteral("x"));
        const QString expected = logDir(temp) + QStringLiteral("/update__2016-05-04__13_07_42.log");
        // Compared after QDir::cleanPath so differences in separators within filePath() do not
        // matter.
        EXPECT_EQ(QDir::cleanPath(log.filePath()), expected);
        const QByteArray text = TestSandbox::readFile(expected);
        // The written line's timestamp is not set by the test, so only its shape is matched.
        EXPECT_TRUE(QRegularExpression(
                        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\t\\|\t"
                                       "Warning\t\\|\tx\n$"))
                        .match(QString::fromLatin1(text))
                        .hasMatch())
            << text.constData();
    }
}

// formatLine gives "date time:ms", tab-pipe-tab, the level word, tab-pipe-tab, the message
// unchanged (quotes included) and '\n'; an unknown message type gives an empty result.
TEST(LogFileTest, LineFormat)
{
    EXPECT_EQ(LogFile::formatLine(QtWarningMsg, startTime, QStringLiteral("x")),
              QByteArray("2016-05-04 13:07:42:500\t|\tWarning\t|\tx\n"));
    const struct
    {
        QtMsgType type;
        const char *level;
    } levels[] = {{QtDebugMsg, "Debug"},
                  {QtWarningMsg, "Warning"},
                  {QtCriticalMsg, "Critical"},
                  {QtFatalMsg, "Fatal"},
                  {QtInfoMsg, "Info"}};
    for (const auto &level : levels) {
        EXPECT_EQ(LogFile::formatLine(level.type, startTime, QStringLiteral("a \"b\"")),
                  QByteArray("2016-05-04 13:07:42:500\t|\t") + level.level + "\t|\ta \"b\"\n");
    }
    EXPECT_TRUE(LogFile::formatLine(QtMsgType(42), startTime, QStringLiteral("x")).isEmpty());
}

// Step one starts step two within a second: each keeps a log of its own,
// and a name already taken (by any process) is never opened again.
TEST(LogFileTest, StartsInTheSameSecondGetLogsOfTheirOwn)
{
    QTemporaryDir temp;
    ASSERT_TRUE(TestSandbox::writeFile(temp.path() + QStringLiteral("/qvx_update_log"), {}));
    // startTime plus 100 ms stays within 13:07:42, so all three starts compete for this one base
    // name.
    const QString base = logDir(temp) + QStringLiteral("/update__2016-05-04__13_07_42");
    // Someone else's file under the third name.
    ASSERT_TRUE(TestSandbox::writeFile(base + QStringLiteral("-3.log"), "not ours\n"));

    const struct
    {
        const char *line;
        const char *expectedSuffix;
    } starts[] = {{"first run", ""}, {"second run", "-2"}, {"third run", "-4"}};
    std::vector<std::unique_ptr<LogFile>> logs;
    for (const auto &start : starts) {
        logs.push_back(std::make_unique<LogFile>(temp.path()));
        ASSERT_TRUE(logs.back()->open(startTime.addMSecs(100)));
        logs.back()->write(QtDebugMsg, QLatin1String(start.line));
        EXPECT_EQ(QDir::cleanPath(logs.back()->filePath()),
                  base + QLatin1String(start.expectedSuffix) + QStringLiteral(".log"));
    }
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const QByteArray text = TestSandbox::readFile(logs[i]->filePath());
        // Exactly one line per file shows no two starts shared a file.
        EXPECT_EQ(text.count('\n'), 1) << text.constData();
        EXPECT_TRUE(text.contains(starts[i].line)) << text.constData();
    }
    EXPECT_EQ(TestSandbox::readFile(base + QStringLiteral("-3.log")), QByteArray("not ours\n"));
}

TEST(LogFileTest, ConcurrentLinesStayWhole)
{
    QTemporaryDir temp;
    ASSERT_TRUE(TestSandbox::writeFile(temp.path() + QStringLiteral("/qvx_update_log"), {}));
    // open is never called here; the test expects write alone to produce the file at filePath().
    LogFile log(temp.path());

    constexpr int threads = 4;
    constexpr int linesPerThread = 2000;
    // Long lines make a torn write likely if writes were not serialised.
    const QString payload(300, QLatin1Char('p'));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&log, &payload, t] {
            for (int i = 0; i < linesPerThread; ++i)
                log.write(QtDebugMsg, QStringLiteral("t%1 #%2 %3").arg(t).arg(i).arg(payload));
        });
    }
    for (auto &worker : workers)
        worker.join();

    const QList<QByteArray> lines = TestSandbox::readFile(log.filePath()).split('\n');
    // 4 threads times 2000 lines is 8000 lines, plus one empty piece after the final '\n'.
    ASSERT_EQ(lines.size(), threads * linesPerThread + 1); // last is after the final '\n'
    const QRegularExpression whole(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\t\\|\tDebug\t\\|\tt\\d #\\d+ p{300}$"));
    std::vector<int> next(threads, 0);
    for (int i = 0; i < lines.size() - 1; ++i) {
        const QString line = QString::fromLatin1(lines.at(i));
        ASSERT_TRUE(whole.match(line).hasMatch()) << qPrintable(line);
        // Each thread's lines arrive in its own order.
        const int t = line.section(QLatin1Char('\t'), 4).mid(1, 1).toInt();
        // The text after '#' up to the first space is the line's counter within its thread.
        const int n = line.section(QLatin1Char('#'), 1).section(QLatin1Char(' '), 0, 0).toInt();
        EXPECT_EQ(n, next[t]++);
    }
}

} // namespace
