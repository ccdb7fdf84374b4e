/*
 * Tests the logger, which dispatches each message as a record with a formatted line to the
 * registered outputs. The fixture registers a Recorder before each test and removes it afterwards.
 * The threshold is global, so teardown also puts it back to DEVEL. The tests check the header
 * layout, which has a timestamp with milliseconds, a level padded to eight characters, a channel
 * padded to fourteen, an id and the message. They also check the filtering by threshold, that
 * removed outputs get nothing, and that a critical message or a failed QUORLOG_ASSERT ends the
 * process with status 1.
 */
#include "quorlog/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

class Recorder : public LogOutput
{
public:
    // Keeps a copy of every record so the tests can inspect the level, the message and the full
    // line.
    void write(const LogRecord &record) override { records.push_back(record); }
    std::vector<LogRecord> records;
};

class LogTest : public testing::Test
{
protected:
    void SetUp() override { LogBase::addOutput(&m_Recorder); }
    void TearDown() override
    {
        LogBase::removeOutput(&m_Recorder);
        // Resets the threshold that a test may have raised, so it cannot hide messages in later
        // tests.
        LogBase::setThreshold(LogLevel_DEVEL);
    }
    Recorder m_Recorder;
};

TEST_F(LogTest, HeaderHasPaddedLevelChannelAndId)
{
    LogBase::logMessage("crc mismatch", LogLevel_ERROR, "", 0);
    LogBase::logMessage("text", LogLevel_DEVEL, "engine", 1234);
    ASSERT_EQ(m_Recorder.records.size(), 2u);
    const LogRecord &first = m_Recorder.records[0];
    EXPECT_EQ(first.level, LogLevel_ERROR);
    EXPECT_EQ(first.message(), "crc mismatch");
    // An empty channel appears as fourteen spaces, and id 0 appears as "0  ". In the next line, id
    // 1234 fills its field with no padding.
    EXPECT_THAT(first.line, testing::MatchesRegex(
                                "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
                                "\\|ERROR   \\|              \\|0  \\|crc mismatch"));
    const std::string &second = m_Recorder.records[1].line;
    EXPECT_NE(second.find("|DEVELOP |engine        |1234|text"), std::string::npos) << second;
}

// The level field of every header, padded to eight characters.
TEST_F(LogTest, EveryLevelIsNamedInTheHeader)
{
    struct Row
    {
        int level;
        const char *field;
    };
    const Row rows[] = {{LogLevel_ERROR, "|ERROR   |"},
                        {LogLevel_WARNING, "|WARNING |"},
                        {LogLevel_DEBUG, "|DEBUG   |"},
                        {LogLevel_INFO, "|INFO    |"},
                        {LogLevel_DEVEL, "|DEVELOP |"}};
    for (const Row &row : rows)
        LogBase::logMessage("m", row.level, "", 0);
    ASSERT_EQ(m_Recorder.records.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(m_Recorder.records[i].level, rows[i].level);
        EXPECT_NE(m_Recorder.records[i].line.find(rows[i].field), std::string::npos)
            << m_Recorder.records[i].line;
    }
}

TEST_F(LogTest, ThresholdDropsLessSevereMessages)
{
    // WARNING and the more severe ERROR pass, and DEBUG is dropped.
    LogBase::setThreshold(LogLevel_WARNING);
    LogBase::logMessage("kept", LogLevel_ERROR, "", 0);
    LogBase::logMessage("kept too", LogLevel_WARNING, "", 0);
    LogBase::logMessage("dropped", LogLevel_DEBUG, "", 0);
    ASSERT_EQ(m_Recorder.records.size(), 2u);
    EXPECT_EQ(m_Recorder.records[1].message(), "kept too");
}

// A removed output gets nothing more, the others keep theirs, and a message
// logged while nobody listens is not kept for an output added later.
TEST_F(LogTest, RemovedOutputsGetNothingAndNothingIsKeptForLaterOutputs)
{
    Recorder other;
    LogBase::addOutput(&other);
    LogBase::removeOutput(&m_Recorder);
    LogBase::logMessage("to the other", LogLevel_ERROR, "", 0);
    LogBase::removeOutput(&other);
    LogBase::logMessage("nobody listens", LogLevel_ERROR, "", 0);
    LogBase::addOutput(&m_Recorder);
    LogBase::logMessage("listened to again", LogLevel_ERROR, "", 0);

    ASSERT_EQ(other.records.size(), 1u);
    EXPECT_EQ(other.records[0].message(), "to the other");
    ASSERT_EQ(m_Recorder.records.size(), 1u);
    EXPECT_EQ(m_Recorder.records[0].message(), "listened to again");
}

// Death test assertions match what the child writes to stderr, so the record has to reach stderr
// through this output.
class StderrOutput : public LogOutput
{
public:
    void write(const LogRecord &record) override { fprintf(stderr, "%s\n", record.line.c_str()); }
};

TEST(LogDeathTest, CriticalMessageEndsTheProcessAfterDispatch)
{
    // The threadsafe style runs the death test in a freshly started process. The output is added
    // inside each block, so only that child process registers it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StderrOutput output;
    // The pattern needs the CRITICAL record on stderr before the exit with status 1, so the record
    // is dispatched first and the process ends after.
    EXPECT_EXIT(
        {
            LogBase::addOutput(&output);
            LogBase::logMessage("broken", LogLevel_CRITICAL, "", 0);
        },
        testing::ExitedWithCode(1), R"(\|CRITICAL\|.*\|broken)");
    // A failed QUORLOG_ASSERT writes the expression text with the file and line and then exits
    // with status 1.
    EXPECT_EXIT(
        {
            LogBase::addOutput(&output);
            QUORLOG_ASSERT(1 + 1 == 3);
        },
        testing::ExitedWithCode(1), R"(Assertion failed: 1 \+ 1 == 3 \(.*log_test\.cpp:[0-9]+\))");
}

} // namespace
