// The real update executable, offscreen, started from a copy in an
// installation of its own. A preloaded answerer closes its message boxes and
// writes down what they and the window showed.
#include "shell/exitstatus.h"

#include "nginxserver.h"
#include "qtprinters.h"
#include "testprocess.h"
#include "testsandbox.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

namespace {

// Runs the update program from a copy in a fresh temporary installation. The program's temporary
// folder is a second temporary directory, which holds the log marker, the banner cache, the box
// log and the program's log folder. The order of use is: construct, check isValid, optionally call
// captureErrors, call start, then wait on process() and read boxLog, errors or log.
class Program
{
public:
    // Copies the executable into the installation as "update". With withTranslation, it also
    // copies the German catalogue to translations/update_de.qm. Any copy that fails leaves m_Ok
    // false, which isValid reports.
    explicit Program(bool withTranslation)
    {
        m_Exe = m_Install.path() + QStringLiteral("/update");
        m_Ok = QFile::copy(TestSandbox::updateExecutable(), m_Exe);
        if (withTranslation) {
            QDir(m_Install.path()).mkpath(QStringLiteral("translations"));
            // The && short-circuits, so when the executable could not be copied, the catalogue is
            // not copied either and m_Ok stays false.
            m_Ok = m_Ok &&
                   QFile::copy(QStringLiteral(QVX_GERMAN_QM),
                               m_Install.path() + QStringLiteral("/translations/update_de.qm"));
        }
        // The log marker, and a cached banner that keeps the run off the
        // banner server.
        TestSandbox::writeFile(m_Temp.path() + QStringLiteral("/qvx_update_log"), {});
        TestSandbox::writeFile(m_Temp.path() + QStringLiteral("/quorvex_banner.jpg"), "x");
        TestSandbox::writeFile(m_Temp.path() + QStringLiteral("/quorvex_banner.txt"), "y");
    }

    // The child is killed and reaped here, before the members are destroyed, so it has ended
    // before its installation and temporary directories are removed.
    ~Program()
    {
        m_Process.kill();
        m_Process.waitForFinished(5000);
    }

    // All three must hold before start: both copies made and both temporary directories created.
    // Each test asserts this before starting.
    bool isValid() const { return m_Ok && m_Install.isValid() && m_Temp.isValid(); }

    // extra is applied last: an empty value removes the variable.
    void start(const QStringList &args, const char *locale, const char *answers = "",
               const QMap<QString, QString> &extra = {})
    {
        // Starts from the test's own environment, so that variables not set below still reach the
        // program.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The constructor's files and the paths that log(), boxLog() and boxLogPath() read all lie
        // below m_Temp, which is why it becomes the program's TMPDIR.
        env.insert(QStringLiteral("TMPDIR"), m_Temp.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Both are set because LC_ALL overrides every other locale variable. The "C" rows
        // therefore get English texts, whatever the machine's own locale is.
        env.insert(QStringLiteral("LANG"), QLatin1String(locale));
        env.insert(QStringLiteral("LC_ALL"), QLatin1String(locale));
        // The preloaded answerer is what closes the message boxes and writes the box log. It is
        // told where to write and what to answer by the two variables below.
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QVX_BOXANSWERER_PRELOAD));
        // AddressSanitizer otherwise refuses to start when a preloaded library comes before its
        // runtime in the load order.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("verify_asan_link_order=0"));
        env.insert(QStringLiteral("QVX_TEST_BOX_LOG"), boxLogPath());
        // An empty answers string is passed as an empty value; CancelTest passes "yes" to confirm
        // its abort question.
        env.insert(QStringLiteral("QVX_TEST_BOX_ANSWERS"), QLatin1String(answers));
        // Runs last so that it can override anything above. For example, noDisplay's empty
        // QT_QPA_PLATFORM removes the "offscreen" just inserted.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
            if (it.value().isEmpty())
                env.remove(it.key());
            else
                env.insert(it.key(), it.value());
        }
        m_Process.setProcessEnvironment(env);
        // captureErrors must be called before start: with SeparateChannels, standard error stays
        // in the QProcess buffer for errors() to read; otherwise it goes to the test's own
        // standard error.
        m_Process.setProcessChannelMode(m_CaptureErrors ? QProcess::SeparateChannels
                                                        : QProcess::ForwardedErrorChannel);
        m_Process.start(m_Exe, args);
        m_Process.waitForStarted();
    }

    QProcess &process() { return m_Process; }
    QString installDir() const { return m_Install.path(); }
    // Standard error is kept (errors()) instead of going to the test's own.
    void captureErrors() { m_CaptureErrors = true; }
    // Standard error so far, as lines.
    QStringList errors()
    {
        // readAllStandardError drains the buffer, so each read is appended to m_Errors. Every call
        // then returns all of standard error so far, not only what is new.
        m_Errors += m_Process.readAllStandardError();
        // SkipEmptyParts drops blank lines and the empty piece after the final newline. This lets
        // errors().last() be the last line the program wrote.
        return QString::fromLocal8Bit(m_Errors).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString boxLogPath() const { return m_Temp.path() + QStringLiteral("/boxes.txt"); }
    QStringList boxLog() const
    {
        // Rereads the whole file on each call. A line is tab-separated, such as "box\tError\t…"
        // for a message box or "window\t<title>\t…" for the window. Newlines inside a box text
        // appear as the two characters backslash and n, so that each box stays on one line.
        return QString::fromUtf8(TestSandbox::readFile(boxLogPath()))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QByteArray log() const
    {
        QByteArray text;
        // Concatenates every file in the program's log folder below its TMPDIR. The tests only
        // search the result, so the file order does not matter to them.
        const QDir dir(m_Temp.path() + QStringLiteral("/quorvex_update_log"));
        for (const QString &name : dir.entryList(QDir::Files))
            text += TestSandbox::readFile(dir.filePath(name));
        return text;
    }

    // Waits until the box log has a line starting with prefix.
    QString waitForLine(const QString &prefix, int timeoutMs = 15000) const
    {
        // Polls every 50 ms, so the default 15000 ms allows about 300 reads of the box log. It
        // returns the first matching line in file order, or an empty string on timeout, which the
        // callers' comparisons then report.
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            for (const QString &line : boxLog()) {
                if (line.startsWith(prefix))
                    return line;
            }
            QThread::msleep(50);
        }
        return {};
    }

private:
    // The installation: the copied "update" and, optionally, translations/update_de.qm.
    QTemporaryDir m_Install;
    // The program's TMPDIR, holding everything the test reads back.
    QTemporaryDir m_Temp;
    QString m_Exe;
    QProcess m_Process;
    bool m_Ok = false;
    // Read only by start, so it has effect only when set before start.
    bool m_CaptureErrors = false;
    QByteArray m_Errors;
};

// True when something on this machine accepts a TCP connection on the port within 300 ms; a
// refused or unanswered connection gives false. The tests skip then, since the program would reach
// that listener instead of the test's own.
bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(300);
}

// One row of the language test; name becomes the test's name, so it must be a valid gtest
// parameter name.
struct LanguageCase
{
    const char *name;
    const char *locale;
    bool withTranslation;
    // The single box log line the run must produce: tag, title and text separated by tabs.
    const char *expectedBox;
};

class UpdateProgramLanguageTest : public ::testing::TestWithParam<LanguageCase>
{
};

// A rejected command line is reported in a box in the user's language, then
// the program ends with exit code 1.
TEST_P(UpdateProgramLanguageTest, RejectedCommandLineInTheUsersLanguage)
{
    const LanguageCase &c = GetParam();
    Program program(c.withTranslation);
    ASSERT_TRUE(program.isValid());
    // "abc" is where the program expects a version number, so the command line is rejected before
    // any network use.
    program.start({QStringLiteral("client_linux_x86"), QStringLiteral("abc")}, c.locale);
    ASSERT_TRUE(program.process().waitForFinished(15000));
    EXPECT_EQ(program.process().exitCode(), 1);
    // Exactly one box: the rejected command line is shown once, and no other box opens before exit
    // code 1.
    EXPECT_EQ(program.boxLog(), QStringList{QString::fromUtf8(c.expectedBox)});
}

// The German locale with the catalogue gives German texts; without the catalogue it falls back to
// the English ones; locale "C" gives English even with the catalogue installed.
INSTANTIATE_TEST_SUITE_P(
    Languages, UpdateProgramLanguageTest,
    ::testing::Values(LanguageCase{"German", "de_DE.UTF-8", true,
                                   "box\tFehler\tUngültige Versionsnummer (abc)"},
                      LanguageCase{"GermanWithoutFile", "de_DE.UTF-8", false,
                                   "box\tError\tInvalid version nr (abc)"},
                      LanguageCase{"English", "C", true, "box\tError\tInvalid version nr (abc)"}),
    [](const ::testing::TestParamInfo<LanguageCase> &param) { return param.param.name; });

// Started without a version, the program asks the version server compiled
// into it (loopback in test builds), puts the answer in its header and only
// then starts the session.
TEST(UpdateProgramTest, WindowWaitsForTheVersionServer)
{
    const QUrl url(QStringLiteral(QVX_VERSION_QUERY_URL));
    // The test can only stand in for the version server when the compiled-in URL points at
    // loopback.
    ASSERT_EQ(url.host(), QStringLiteral("127.0.0.1"));
    QTemporaryDir root;
    // The release tool writes the channel's version message at the URL's path below root, so nginx
    // serving root answers the program's query.
    const TestProcess::Result tool = TestProcess::runReleaseTool(
        {QStringLiteral("versions"), root.path() + url.path(), QStringLiteral("--channel"),
         QStringLiteral("stable:41:4.1 final")});
    ASSERT_TRUE(tool.succeeded()) << tool.output.toStdString();
    NginxServer server;
    ASSERT_TRUE(server.startOnPort(root.path(), quint16(url.port())))
        << server.errorText().toStdString();

    Program program(true);
    ASSERT_TRUE(program.isValid());
    // No arguments: the version must come from the server.
    program.start({}, "de_DE.UTF-8");
    // No release 41 on the channel: the session is cancelled and says so.
    const QString box = program.waitForLine(QStringLiteral("box\t"));
    EXPECT_EQ(box,
              QStringLiteral("box\tAktualisierung\tAktualisierung abgebrochen. Unter „Details“ "
                             "finden Sie die Gründe."));
    EXPECT_TRUE(program.waitForLine(QStringLiteral("window\tQuorvex 3 Client-Aktualisierung\t"))
                    .contains(QStringLiteral("Schritt eins")));
    // The box is answered, but the window does not close with it.
    EXPECT_EQ(program.process().state(), QProcess::Running) << "the window stays open";

    const QByteArray log = program.log();
    // Both positions come from the same concatenated log, so comparing them checks the order of
    // the two events.
    const int answer =
        log.indexOf("Received version from remote server: QPair(\"41\",\"4.1 final\")");
    const int started = log.indexOf("Starting update");
    // Asserted first: if the answer were missing, indexOf's -1 would let any found "Starting
    // update" pass the comparison below.
    ASSERT_GE(answer, 0) << log.constData();
    EXPECT_GT(started, answer);
    // The download URL carries the release number 41 taken from the server's answer.
    EXPECT_TRUE(log.contains("Requesting download of QUrl(\"http://127.0.0.1:18765/updater-images/"
                             "client/41/update_linux_amd64.ini"))
        << log.constData();
}

TEST(UpdateProgramTest, UnreachableVersionServerIsToldAndQuits)
{
    const QUrl url(QStringLiteral(QVX_VERSION_QUERY_URL));
    // Skipped rather than failed: a foreign listener would answer the query, and no assertion
    // below would hold.
    if (portAnswers(quint16(url.port())))
        GTEST_SKIP() << "something outside this test serves port " << url.port();
    Program program(false);
    ASSERT_TRUE(program.isValid());
    // Nothing listens on the port, so the query ends with "refused the connection".
    program.start({}, "C");
    ASSERT_TRUE(program.process().waitForFinished(15000));
    EXPECT_EQ(program.process().exitCode(), 2) << "failed, the installation is unchanged";
    const QStringList boxes = program.boxLog().filter(QStringLiteral("box\t"));
    // The "\\n" pairs are the answerer's escaped newlines, not line breaks of the box text as the
    // test sees it.
    EXPECT_EQ(boxes, QStringList{QStringLiteral(
                         "box\tError\tFailed to query latest client\\nversion from update "
                         "server.\\n\\nhttp://127.0.0.1:18765/qvx-client-2 refused the "
                         "connection")});
    EXPECT_FALSE(program.log().contains("Starting update"));
}

// A version server that takes the connection and never answers is, after the
// query's time limit, an unreachable one: the same box, the same end.
TEST(UpdateProgramTest, SilentVersionServerCountsAsUnreachable)
{
    const QUrl url(QStringLiteral(QVX_VERSION_QUERY_URL));
    if (portAnswers(quint16(url.port())))
        GTEST_SKIP() << "something outside this test serves port " << url.port();
    // Connections wait in the listen backlog: accepted by the kernel, never
    // answered.
    QTcpServer silent;
    // Listening without ever calling accept: the kernel completes the handshake, so the client
    // sees a connection that never answers.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, quint16(url.port())));
    Program program(false);
    ASSERT_TRUE(program.isValid());
    program.start({}, "C");
    // 120 s leaves ample room after the program's own 30 s limit.
    ASSERT_TRUE(program.process().waitForFinished(120000));
    EXPECT_EQ(program.process().exitCode(), 2);
    const QStringList boxes = program.boxLog().filter(QStringLiteral("box\t"));
    EXPECT_EQ(boxes, QStringList{QStringLiteral(
                         "box\tError\tFailed to query latest client\\nversion from update "
                         "server.\\n\\nhttp://127.0.0.1:18765/qvx-client-2 did not answer "
                         "within 30 s")});
    // This line is what tells the time-limit path from a refused connection, since both end with
    // status 2.
    EXPECT_TRUE(program.log().contains("HTTPDownloader: no complete answer in time"));
    EXPECT_FALSE(program.log().contains("Starting update"));
}

// Every way a run ends, with a person (boxes answered as the user would)
// and without one (--unattended: no box, lines on standard error). Each run
// ends by itself, with its status.
enum class VersionServer
{
    None,     // nothing listens on the version server's port
    NotFound, // nginx without the version message
    Serves,   // nginx with `body` as the version message
};

struct StatusCase
{
    const char *name;
    // Applied through Program::start's extra, so an empty value removes the variable.
    QStringList args; // after the program name, without --unattended
    VersionServer server;
    QByteArray body;
    QMap<QString, QString> environment;
    int windowStatus;
    int unattendedStatus;
    // nullptr: the window run must open no box at all.
    const char *windowBox;      // the one box of the window run, or none
    const char *unattendedLine; // a line standard error holds in the unattended run
};

// Each row runs twice: with the window, and with --unattended added, as the bool says.
class StatusTest : public ::testing::TestWithParam<std::tuple<StatusCase, bool>>
{
};

// The lines of the usage text (--help prints it on standard output).
QStringList usageLines()
{
    // Runs the built executable itself, not a copy. The result serves as the list of lines that
    // may appear on standard error after "Usage:".
    QProcess help;
    help.start(TestSandbox::updateExecutable(), {QStringLiteral("--help")});
    help.waitForFinished(10000);
    return QString::fromLocal8Bit(help.readAllStandardOutput())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Example: statusText(2) gives the text in "update: exit status 2 (failed, the installation is
// unchanged)", the closing line of a failed unattended run.
const char *statusText(int status)
{
    return exitStatusText(ExitStatus(status));
}

TEST_P(StatusTest, EndsWithItsStatusAndSaysWhy)
{
    const StatusCase &c = std::get<0>(GetParam());
    const bool unattended = std::get<1>(GetParam());
    const QUrl url(QStringLiteral(QVX_VERSION_QUERY_URL));
    if (portAnswers(quint16(url.port())))
        GTEST_SKIP() << "something outside this test serves port " << url.port();
    QTemporaryDir root;
    NginxServer server;
    // None: nothing listens, so the connection is refused. NotFound: nginx serves an empty root
    // and answers 404. Serves: c.body is written where the URL's path points.
    if (c.server != VersionServer::None) {
        if (c.server == VersionServer::Serves) {
            ASSERT_TRUE(TestSandbox::writeFile(root.path() + url.path(), c.body));
        }
        ASSERT_TRUE(server.startOnPort(root.path(), quint16(url.port())))
            << server.errorText().toStdString();
    }

    Program program(false);
    ASSERT_TRUE(program.isValid());
    // Must come before start, which chooses the channel mode from it.
    program.captureErrors();
    QStringList args = c.args;
    // Prepended so that c.args keep their positions after the option.
    if (unattended)
        args.prepend(QStringLiteral("--unattended"));
    program.start(args, "C", "", c.environment);
    // A run that is still going after 20 s is taken to be one waiting for input.
    ASSERT_TRUE(program.process().waitForFinished(20000)) << "it waits for someone";
    const int status = unattended ? c.unattendedStatus : c.windowStatus;
    // A crash or a kill would be CrashExit; the status must come from the program ending by
    // itself.
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), status);

    const QStringList errors = program.errors();
    // Matched as a prefix, unlike filter("box\t") elsewhere, which matches anywhere in a line.
    const QStringList boxes = program.boxLog().filter(QRegularExpression(QStringLiteral("^box\t")));
    if (unattended) {
        EXPECT_EQ(boxes, QStringList()) << "no box opens without a person";
        EXPECT_TRUE(errors.contains(QLatin1String(c.unattendedLine)))
            << errors.join(QLatin1Char('\n')).toStdString();
        // For status 3 the test does not require the closing status line; the row's own line is
        // still checked above.
        if (status != 3) {
            ASSERT_FALSE(errors.isEmpty());
            EXPECT_EQ(errors.last(), QStringLiteral("update: exit status %1 (%2)")
                                         .arg(status)
                                         .arg(QLatin1String(statusText(status))));
        }
    } else {
        // The window run needs no further check of standard error beyond the loop below.
        EXPECT_EQ(boxes, c.windowBox ? QStringList{QString::fromUtf8(c.windowBox)} : QStringList());
    }
    // Only the updater's own lines, and the usage after a rejected command
    // line: nothing of a library (the version message decoder) on its own.
    const bool usage = errors.contains(QStringLiteral("Usage:"));
    // Usage text appears exactly when the command line was rejected, which is status 1.
    EXPECT_EQ(usage, status == 1) << errors.join(QLatin1Char('\n')).toStdString();
    const QStringList usageText = usageLines();
    // Each line must be the updater's own ("update: " prefix) or a line of the usage text when
    // usage was printed. In particular, nothing the protobuf decoder reports itself may pass.
    for (const QString &line : errors) {
        EXPECT_TRUE(line.startsWith(QLatin1String("update: ")) ||
                    (usage && usageText.contains(line)))
            << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1String("protobuf"))) << line.toStdString();
    }
    EXPECT_FALSE(program.log().contains("Starting update"));
}

// Empty values remove the variables, leaving no window system to choose. The window run then ends
// with 3, while the unattended run still queries the server and ends with 2 (refused).
const QMap<QString, QString> noDisplay{{QStringLiteral("QT_QPA_PLATFORM"), QString()},
                                       {QStringLiteral("DISPLAY"), QString()},
                                       {QStringLiteral("WAYLAND_DISPLAY"), QString()}};

// Seven rows times two modes make fourteen tests, named, for example, ServerDown_Window and
// ServerDown_Unattended.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusTest,
    ::testing::Combine(
        ::testing::Values(
            StatusCase{"ServerDown",
                       {},
                       VersionServer::None,
                       {},
                       {},
                       2,
                       2,
                       "box\tError\tFailed to query latest client\\nversion from update "
                       "server.\\n\\nhttp://127.0.0.1:18765/qvx-client-2 refused the connection",
                       "update: error: Failed to query latest client version from update server. "
                       "http://127.0.0.1:18765/qvx-client-2 refused the connection"},
            StatusCase{"VersionMessageNotFound",
                       {},
                       VersionServer::NotFound,
                       {},
                       {},
                       2,
                       2,
                       "box\tError\tFailed to query latest client\\nversion from update "
                       "server.\\n\\nhttp://127.0.0.1:18765/qvx-client-2 answered HTTP 404 Not "
                       "Found",
                       "update: error: Failed to query latest client version from update server. "
                       "http://127.0.0.1:18765/qvx-client-2 answered HTTP 404 Not Found"},
            // One empty channel and no licenseAgreementId: required fields
            // missing, which the decoder's library would report itself.
            StatusCase{"MalformedVersionMessage",
                       {},
                       VersionServer::Serves,
                       QByteArray("\x12\x00", 2),
                       {},
                       2,
                       2,
                       "box\tError\tFailed to query latest client\\nversion from update "
                       "server.\\n\\nThe version server's answer (2 bytes) is not a version "
                       "message",
                       "update: error: Failed to query latest client version from update server. "
                       "The version server's answer (2 bytes) is not a version message"},
            StatusCase{"UnknownOption",
                       {QStringLiteral("--bogus")},
                       VersionServer::None,
                       {},
                       {},
                       1,
                       1,
                       "box\tError\tUnknown option: --bogus",
                       "update: error: Unknown option: --bogus"},
            StatusCase{"NoSuchForm",
                       {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                        QStringLiteral("d"), QStringLiteral("e")},
                       VersionServer::None,
                       {},
                       {},
                       1,
                       1,
                       "box\tError\tToo many arguments: a b c d e",
                       "update: error: Too many arguments: a b c d e"},
            StatusCase{"PlatformThatCannotStart",
                       {},
                       VersionServer::None,
                       {},
                       {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("nosuchplatform")}},
                       3,
                       3,
                       nullptr,
                       "update: the window system \"nosuchplatform\" (QT_QPA_PLATFORM) could not "
                       "start; to run without a display, use --unattended or set "
                       "QT_QPA_PLATFORM=offscreen"},
            // Without a person no display is needed.
            StatusCase{"NoDisplayAtAll",
                       {},
                       VersionServer::None,
                       {},
                       noDisplay,
                       3,
                       2,
                       nullptr,
                       "update: error: Failed to query latest client version from update server. "
                       "http://127.0.0.1:18765/qvx-client-2 refused the connection"}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<StatusCase, bool>> &param) {
        // The row name plus the mode gives each combination a distinct, valid test name.
        return std::string(std::get<0>(param.param).name) +
               (std::get<1>(param.param) ? "_Unattended" : "_Window");
    });

// Without a person, a silent version server ends the run after the query's
// time limit, and says so (the window's run is the test above).
TEST(UpdateProgramTest, SilentVersionServerWithoutAPersonEndsFailed)
{
    const QUrl url(QStringLiteral(QVX_VERSION_QUERY_URL));
    if (portAnswers(quint16(url.port())))
        GTEST_SKIP() << "something outside this test serves port " << url.port();
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, quint16(url.port())));
    Program program(false);
    ASSERT_TRUE(program.isValid());
    program.captureErrors();
    program.start({QStringLiteral("--unattended")}, "C");
    ASSERT_TRUE(program.process().waitForFinished(120000));
    EXPECT_EQ(program.process().exitCode(), 2);
    // Exactly two lines: the reason, then the status line, whose text matches statusText(2).
    EXPECT_EQ(program.errors(),
              (QStringList{QStringLiteral("update: error: Failed to query latest client version "
                                          "from update server. http://127.0.0.1:18765/qvx-client-2 "
                                          "did not answer within 30 s"),
                           QStringLiteral("update: exit status 2 (failed, the installation is "
                                          "unchanged)")}));
    EXPECT_EQ(program.boxLog().filter(QRegularExpression(QStringLiteral("^box\t"))), QStringList());
}

// Standard error is a pipe whose reader has gone (a logger that ended):
// the run goes on to its own end and status instead of dying of SIGPIPE.
// The test process ignores SIGPIPE, which its children would inherit, so
// the updater is started with the signal's default action, as a service is.
TEST(UpdateProgramTest, ClosedStandardErrorDoesNotEndTheRun)
{
    const QUrl url(QStringLiteral(QVX_VERSION_QUERY_URL));
    if (portAnswers(quint16(url.port())))
        GTEST_SKIP() << "something outside this test serves port " << url.port();
    Program program(false);
    ASSERT_TRUE(program.isValid());
    // bash runs "$@" (with "_" as $0): env resets SIGPIPE to its default and starts the copied
    // updater with --unattended. "2>&1 >/dev/null" sends standard error into the pipe and standard
    // output nowhere. "true" exits at once without reading, and PIPESTATUS[0] returns the
    // updater's status, not true's.
    const TestProcess::Result result = TestProcess::run(
        QStringLiteral("bash"),
        {QStringLiteral("-c"),
         QStringLiteral("\"$@\" 2>&1 >/dev/null | true; exit ${PIPESTATUS[0]}"),
         QStringLiteral("_"), QStringLiteral("env"), QStringLiteral("--default-signal=PIPE"),
         program.installDir() + QStringLiteral("/update"), QStringLiteral("--unattended")});
    ASSERT_TRUE(result.ended);
    // With nothing listening, the run fails its query and should end with 2. 141 is 128 plus
    // SIGPIPE's signal number 13.
    EXPECT_EQ(result.exitCode, 2) << "141 is death by SIGPIPE";
}

// A session against a channel that never answers, stopped by its user (the
// window closed, the abort confirmed) or by a stop request: cancelled.
struct CancelCase
{
    const char *name;
    bool unattended;
    // False: the window is closed instead, and the abort question is answered "yes".
    bool signal; // SIGTERM instead of closing the window
};

class CancelTest : public ::testing::TestWithParam<CancelCase>
{
};

TEST_P(CancelTest, StoppedSessionEndsCancelled)
{
    const CancelCase &c = GetParam();
    // Port 0 lets the kernel pick a free port, so this test needs no skip for a busy port.
    QTcpServer silent; // connections wait in the backlog, never answered
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    Program program(false);
    ASSERT_TRUE(program.isValid());
    // Points the alpha channel at the silent server, so the session's downloads hang until it is
    // stopped.
    ASSERT_TRUE(TestSandbox::writeFile(
        program.installDir() + QStringLiteral("/update.ini"),
        QStringLiteral("[Channel]\nalpha=http://127.0.0.1:%1/\nalphaRevno=41\n")
            .arg(silent.serverPort())
            .toUtf8()));
    program.captureErrors();
    QMap<QString, QString> environment;
    // Only the closing variants ask for the window to be closed, after 4000 ms; the signal
    // variants are stopped by terminate below.
    if (!c.signal)
        environment.insert(QStringLiteral("QVX_TEST_CLOSE_AFTER_MS"), QStringLiteral("4000"));
    program.start(c.unattended ? QStringList{QStringLiteral("--unattended")} : QStringList{}, "C",
                  "yes", environment);
    if (c.signal) {
        // Waits until the log shows a download request, so the stop arrives during the session,
        // not before it.
        QDeadlineTimer deadline(15000);
        while (!program.log().contains("Requesting download of") && !deadline.hasExpired())
            QThread::msleep(50);
        ASSERT_FALSE(deadline.hasExpired()) << program.log().constData();
        // On Unix this sends SIGTERM; the checks below require the program to handle it and end
        // normally with status 4.
        program.process().terminate();
    }
    ASSERT_TRUE(program.process().waitForFinished(20000));
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 4);
    const QStringList boxes = program.boxLog().filter(QRegularExpression(QStringLiteral("^box\t")));
    // A stop request confirms nothing, so no box opens; closing the window asks first.
    if (c.signal) {
        EXPECT_EQ(boxes, QStringList());
    } else {
        EXPECT_EQ(boxes,
                  QStringList{QStringLiteral("box\tQuestion\t<p>Update in progress.</p><p>Are "
                                             "you sure you want to abort?</p>")});
    }
    EXPECT_TRUE(program.log().contains("User aborted update")) << program.log().constData();
    const QStringList errors = program.errors();
    // Only the unattended run reports on standard error: the stop notice and, last, the status
    // line for 4.
    if (c.unattended) {
        EXPECT_TRUE(
            errors.contains(QStringLiteral("update: Stop requested: cancelling the update")))
            << errors.join(QLatin1Char('\n')).toStdString();
        ASSERT_FALSE(errors.isEmpty());
        EXPECT_EQ(
            errors.last(),
            QStringLiteral("update: exit status 4 (cancelled, the installation is unchanged)"));
    } else {
        EXPECT_EQ(errors, QStringList());
    }
}

// The three ways: the window closed by its user, SIGTERM to a window run, and SIGTERM to an
// unattended run.
INSTANTIATE_TEST_SUITE_P(Ways, CancelTest,
                         ::testing::Values(CancelCase{"WindowClosed", false, false},
                                           CancelCase{"StopRequestToTheWindow", false, true},
                                           CancelCase{"StopRequestUnattended", true, true}),
                         [](const ::testing::TestParamInfo<CancelCase> &param) {
                             return param.param.name;
                         });

} // namespace
