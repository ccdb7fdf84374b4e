// The version query against nginx on loopback, with Versions messages written
// by Python's protobuf (an independent encoder) and by "qvxrelease versions",
// and the configuration's reactions to the answer.
#include "manifest/updatechecker.h"

#include "boxanswerer.h"
#include "nginxserver.h"
#include "qtprinters.h"
#include "testprocess.h"
#include "testsandbox.h"

#include "shell/appglobals.h"
#include "shell/configuration.h"
#include "shell/tlssettings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Python script with two modes, chosen by argv[2]. argv[1] is the directory of the generated
// UpdateMessage_pb2 module and is put first on sys.path so the import finds it. In 'read' mode it
// parses the Versions file named by argv[3] and prints it as one line of protobuf text format. In
// any other mode it writes the fixture messages into the directory argv[3]. 'nolicense' goes
// through SerializePartialToString, which skips the initialization check that SerializeToString
// makes, so a message with licenseAgreementId unset can still be written.
const char kPythonScript[] = R"(import sys
sys.path.insert(0, sys.argv[1])
import UpdateMessage_pb2 as m
from google.protobuf import text_format

if sys.argv[2] == 'read':
    v = m.Versions()
    v.ParseFromString(open(sys.argv[3], 'rb').read())
    print(text_format.MessageToString(v, as_one_line=True))
    sys.exit(0)

out = sys.argv[3]
def write(name, v, partial=False):
    data = v.SerializePartialToString() if partial else v.SerializeToString()
    open(out + '/' + name, 'wb').write(data)
def channel(v, name, number, text):
    c = v.channels.add()
    c.name = name
    c.version_number = number
    c.version_string = text

v = m.Versions(licenseAgreementId=1)
channel(v, 'stable', 3, '3.0.0')
channel(v, 'beta', 4, '4.0 beta')
write('two', v)
v = m.Versions(licenseAgreementId=0)
channel(v, 'stable', 7, 'first')
channel(v, 'stable', 9, 'second')
write('duplicate', v)
v = m.Versions()
channel(v, 'stable', 3, '3.0.0')
write('nolicense', v, partial=True)
v = m.Versions(licenseAgreementId=2)
channel(v, 'alpha', -5, 'minus five')
write('negative', v)
write('nochannels', m.Versions(licenseAgreementId=5))
)";

// The output is handed back even when the program fails. A failure is also logged with the
// program, its arguments and its output, so a false result in a fixture can be traced in the log.
bool run(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    const TestProcess::Result result = TestProcess::run(program, args);
    if (output)
        *output = result.output;
    if (!result.succeeded())
        qWarning() << program << args << "failed:" << result.output;
    return result.succeeded();
}

// Runs one query and returns every update_available it gave.
QList<UpdateVersions> query(const QUrl &url)
{
    // The checker has no parent, and the QPointer turns null once the checker deletes itself,
    // which the wait below relies on.
    QPointer<UpdateChecker> checker = new UpdateChecker(url, nullptr);
    QSignalSpy spy(checker.data(), SIGNAL(update_available(UpdateVersions)));
    checker->checkForUpdate();
    // Returns at the first emission or after ten seconds. The spy keeps recording until the
    // checker is gone, so a second emission makes the returned list two long.
    spy.wait(10000);
    // A late second signal would come before the checker is gone.
    EXPECT_TRUE(QTest::qWaitFor([&checker] { return checker.isNull(); }, 2000))
        << "one checker serves one query";
    QList<UpdateVersions> results;
    // Each spy entry is the argument list of one emission, and its first argument is the
    // UpdateVersions.
    for (const QList<QVariant> &args : spy)
        results << args.at(0).value<UpdateVersions>();
    return results;
}

// Builds an expected answer keyed by channel name, for example {"stable", release("3", "3.0.0")}
// gives the entry "stable" -> ("3", "3.0.0").
UpdateVersions
versions(std::initializer_list<std::pair<const char *, QPair<QString, QString>>> list)
{
    UpdateVersions result;
    for (const auto &entry : list)
        result.insert(QLatin1String(entry.first), entry.second);
    return result;
}

// The version number stays text as the answer carries it, so "-5" is compared as the string "-5".
// The version string is read as UTF-8.
QPair<QString, QString> release(const char *number, const char *text)
{
    return qMakePair(QLatin1String(number), QString::fromUtf8(text));
}

class UpdateCheckerTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite. The metatype registration lets QSignalSpy record
    // UpdateVersions arguments. The && chain stops at the first tool that fails: protoc generates
    // the Python module into s_Python, Python writes the fixture messages into s_Root, and the
    // release tool writes "tool" with the same channels and license as "two". "garbage" is a file
    // that is no message. Failures are only recorded here, and SetUp turns them into a failed
    // assertion in every test.
    static void SetUpTestSuite()
    {
        qRegisterMetaType<UpdateVersions>("UpdateVersions");
        s_Root = new QTemporaryDir;
        s_Python = new QTemporaryDir;
        const QString root = s_Root->path();
        const QString py = s_Python->path();
        TestSandbox::writeFile(py + QStringLiteral("/make.py"), kPythonScript);
        TestSandbox::writeFile(root + QStringLiteral("/garbage"), "this is no message");
        s_Ready =
            run(QStringLiteral(QVX_PROTOC),
                {QStringLiteral("--proto_path=") + QStringLiteral(QVX_PROTO_DIR),
                 QStringLiteral("--python_out=") + py, QStringLiteral("UpdateMessage.proto")}) &&
            run(QStringLiteral("/usr/bin/python3"),
                {py + QStringLiteral("/make.py"), py, QStringLiteral("write"), root}) &&
            run(QStringLiteral(QVX_RELEASE_TOOL),
                {QStringLiteral("versions"), root + QStringLiteral("/tool"),
                 QStringLiteral("--channel"), QStringLiteral("stable:3:3.0.0"),
                 QStringLiteral("--channel"), QStringLiteral("beta:4:4.0 beta"),
                 QStringLiteral("--license"), QStringLiteral("1")});
        s_Nginx = new NginxServer;
        s_NginxOk = s_Nginx->start(root);
    }

    // The server is deleted before the directories, including the root it serves.
    static void TearDownTestSuite()
    {
        delete s_Nginx;
        delete s_Python;
        delete s_Root;
    }

    // Stops each test early with the reason when the shared fixtures could not be built.
    void SetUp() override
    {
        ASSERT_TRUE(s_Ready) << "protoc, python3-protobuf or qvxrelease failed (see the log)";
        ASSERT_TRUE(s_NginxOk) << s_Nginx->errorText().toStdString();
    }

    // Static because gtest's suite setup and teardown are static. The server and the files are
    // shared by every test in the suite.
    static QTemporaryDir *s_Root;
    static QTemporaryDir *s_Python;
    static NginxServer *s_Nginx;
    static bool s_Ready;
    static bool s_NginxOk;
};

QTemporaryDir *UpdateCheckerTest::s_Root = nullptr;
QTemporaryDir *UpdateCheckerTest::s_Python = nullptr;
NginxServer *UpdateCheckerTest::s_Nginx = nullptr;
bool UpdateCheckerTest::s_Ready = false;
bool UpdateCheckerTest::s_NginxOk = false;

// Each path must give exactly one answer. "duplicate" keeps only the first stable entry (7,
// "first"). A negative number passes through unchanged. A message without licenseAgreementId, one
// without channels, a file that is no message and a missing path all give an empty answer.
TEST_F(UpdateCheckerTest, DecodesWhatTheServerSends)
{
    const UpdateVersions two =
        versions({{"stable", release("3", "3.0.0")}, {"beta", release("4", "4.0 beta")}});
    const struct
    {
        const char *path;
        UpdateVersions expected;
    } cases[] = {
        {"/two", two},
        {"/tool", two},
        {"/duplicate", versions({{"stable", release("7", "first")}})},
        {"/nolicense", {}},
        {"/negative", versions({{"alpha", release("-5", "minus five")}})},
        {"/nochannels", {}},
        {"/garbage", {}},
        {"/missing", {}}, // nginx's 404 page is no message either
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const QList<UpdateVersions> results = query(QUrl(s_Nginx->url(QLatin1String(c.path))));
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.first(), c.expected);
    }
}

// The version server over HTTPS: its certificate, from a test CA that openssl
// makes here, is taken only once update.ini names the CA bundle.
TEST_F(UpdateCheckerTest, HttpsAnswerNeedsTheNamedCaBundle)
{
    QTemporaryDir dir;
    const auto file = [&dir](const char *name) { return dir.filePath(QLatin1String(name)); };
    // Reports a failure of openssl with its output and also returns the result, so each call can
    // stop the test with ASSERT_TRUE.
    const auto openssl = [](const QStringList &args) {
        const TestProcess::Result result = TestProcess::run(QStringLiteral("openssl"), args);
        EXPECT_TRUE(result.succeeded()) << result.output.toStdString();
        return result.succeeded();
    };
    // A P-256 key. -nodes leaves the key unencrypted so nginx can load it without a passphrase.
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"),
                            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                            QStringLiteral("-nodes")};
    ASSERT_TRUE(TestSandbox::writeFile(file("ext"), "subjectAltName=IP:127.0.0.1\n"));
    // A self-signed CA, valid for two days.
    ASSERT_TRUE(
        openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
                QStringList{QStringLiteral("-keyout"), file("ca.key"), QStringLiteral("-out"),
                            file("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                            QStringLiteral("-subj"), QStringLiteral("/CN=Test CA")}));
    ASSERT_TRUE(openssl(QStringList{QStringLiteral("req")} + ecKey +
                        QStringList{QStringLiteral("-keyout"), file("server.key"),
                                    QStringLiteral("-out"), file("server.csr"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}));
    // The CA signs the request with the address extension from "ext". -CAcreateserial creates the
    // serial file that a first signing needs.
    ASSERT_TRUE(openssl(
        {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), file("server.csr"),
         QStringLiteral("-CA"), file("ca.pem"), QStringLiteral("-CAkey"), file("ca.key"),
         QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), file("server.pem"),
         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), file("ext")}));
    // A second server that serves the same root over TLS with the signed certificate.
    NginxServer tls;
    tls.setTls(file("server.pem"), file("server.key"));
    ASSERT_TRUE(tls.start(s_Root->path())) << tls.errorText().toStdString();
    const QUrl url(tls.url(QStringLiteral("/two")));
    // Makes sure the queries below really go over TLS.
    ASSERT_EQ(url.scheme(), QStringLiteral("https"));

    // Not in the system's store: no answer.
    QList<UpdateVersions> results = query(url);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first(), UpdateVersions());

    // The CA bundle path is read from update.ini in the configuration directory. encodeName puts
    // the path into the file in the local 8-bit encoding.
    const QString ini = configDir() + QStringLiteral("update.ini");
    ASSERT_TRUE(TestSandbox::writeFile(
        ini, "[update]\ncabundle=" + QFile::encodeName(file("ca.pem")) + "\n"));
    EXPECT_EQ(TlsSettings::caBundlePath(), file("ca.pem"));
    EXPECT_EQ(TlsSettings::applyCaBundle(), 1);
    results = query(url);
    // The ini is removed before the assertions, so a failing ASSERT cannot return early and leave
    // the bundle setting for other tests.
    QFile::remove(ini);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first(),
              versions({{"stable", release("3", "3.0.0")}, {"beta", release("4", "4.0 beta")}}));
}

TEST_F(UpdateCheckerTest, ReleaseToolWritesWhatPythonWrites)
{
    // The release tool's output must be byte for byte what Python's protobuf writes for the same
    // content.
    const QString root = s_Root->path();
    EXPECT_EQ(TestSandbox::readFile(root + QStringLiteral("/tool")),
              TestSandbox::readFile(root + QStringLiteral("/two")));

    // Python reads what the tool writes: order, negative numbers, colons.
    const QString out = root + QStringLiteral("/tool-read");
    // Only the first two colons split a channel, so "beta:-2:b:2" gives the name beta, number -2
    // and version string "b:2". 2147483647 is the largest 32-bit signed value. No --license is
    // given, and the expected text shows licenseAgreementId 0. Channels keep the order given on
    // the command line.
    ASSERT_TRUE(run(QStringLiteral(QVX_RELEASE_TOOL),
                    {QStringLiteral("versions"), out, QStringLiteral("--channel"),
                     QStringLiteral("beta:-2:b:2"), QStringLiteral("--channel"),
                     QStringLiteral("stable:2147483647:max")}));
    QByteArray text;
    ASSERT_TRUE(run(QStringLiteral("/usr/bin/python3"),
                    {s_Python->path() + QStringLiteral("/make.py"), s_Python->path(),
                     QStringLiteral("read"), out},
                    &text));
    EXPECT_EQ(text.trimmed(),
              QByteArray("licenseAgreementId: 0 channels { name: \"beta\" version_number: -2 "
                         "version_string: \"b:2\" } channels { name: \"stable\" version_number: "
                         "2147483647 version_string: \"max\" }"));
}

TEST_F(UpdateCheckerTest, ReleaseToolRejectsBadChannels)
{
    // Malformed channels: a missing number or text, an empty name, a non-numeric number,
    // 2147483648 (one above the largest 32-bit signed value), a leading space and a plus sign.
    const QString out = s_Root->path() + QStringLiteral("/rejected");
    for (const char *channel : {"stable", "stable:3", ":3:x", "stable:x:y", "stable:2147483648:y",
                                "stable: 3:y", "stable:+3:y"}) {
        SCOPED_TRACE(channel);
        const TestProcess::Result tool = TestProcess::runReleaseTool(
            {QStringLiteral("versions"), out, QStringLiteral("--channel"), QLatin1String(channel)});
        // The tool must have ended, exited with status 2 and left no output file.
        ASSERT_TRUE(tool.ended);
        EXPECT_EQ(tool.exitCode, 2);
        EXPECT_FALSE(QFile::exists(out));
    }
}

TEST(UpdateCheckerNetworkTest, UnreachableServerGivesOneEmptyAnswer)
{
    // This test is outside the fixture, so it registers the metatype itself.
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    quint16 port = 0;
    {
        // Listening on port 0 makes the system pick a free port. The probe closes at the end of
        // the block, so the query goes to a port on which nobody listens.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const QList<UpdateVersions> results =
        query(QUrl(QStringLiteral("http://127.0.0.1:%1/qvx-client-2").arg(port)));
    // An unreachable server still yields exactly one answer, and it is empty.
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.first().isEmpty());
}

// The configuration's side of the answer.
class VersionAnswerTest : public ::testing::Test
{
protected:
    // m_Config is declared before the spies, so it is constructed before they take its address.
    // Channel 0 is the one these tests answer with "stable".
    VersionAnswerTest()
        : m_Ready(&m_Config, SIGNAL(ready()))
        , m_Fatal(&m_Config, SIGNAL(fatalError(QString)))
    {
        m_Config.m_Channel = 0;
    }

    QString fatalText() const
    {
        // The message of the latest fatalError, or an empty string when none was emitted.
        return m_Fatal.isEmpty() ? QString() : m_Fatal.last().at(0).toString();
    }

    Configuration m_Config;
    QSignalSpy m_Ready;
    QSignalSpy m_Fatal;
};

TEST_F(VersionAnswerTest, ChannelReleaseBecomesTheTarget)
{
    m_Config.m_Channel = 1;
    // The slot is called directly with the answer. Channel 1 picks beta, so its number 4 and text
    // "4.0 beta" become the target.
    m_Config.on_updateAvailable(
        versions({{"stable", release("3", "3.0.0")}, {"beta", release("4", "4.0 beta")}}));
    EXPECT_EQ(m_Ready.size(), 1);
    EXPECT_TRUE(m_Fatal.isEmpty());
    EXPECT_TRUE(m_Config.m_Ready);
    EXPECT_EQ(m_Config.m_ClientVersion, 4);
    EXPECT_EQ(m_Config.m_VersionString, QStringLiteral("4.0 beta"));
}

TEST_F(VersionAnswerTest, MissingOrInvalidVersionIsFatal)
{
    // With channel 0, an answer that has only beta gives no version.
    m_Config.on_updateAvailable(versions({{"beta", release("4", "4.0 beta")}}));
    EXPECT_EQ(fatalText(), QStringLiteral("Update server returned no version"));

    // A negative number is rejected with the number in the text. Ready is never emitted and the
    // client version stays 0.
    m_Config.on_updateAvailable(versions({{"stable", release("-5", "minus")}}));
    EXPECT_EQ(fatalText(), QStringLiteral("Update server returned invalid version nr (-5)"));
    EXPECT_TRUE(m_Ready.isEmpty());
    EXPECT_FALSE(m_Config.m_Ready);
    EXPECT_EQ(m_Config.m_ClientVersion, 0);
}

// Nothing has started, so the installation is as it was: status 2. The
// reason the query gave, when it gave one, follows the specified text.
TEST_F(VersionAnswerTest, FailedQueryIsToldOnTheWindowAndQuits)
{
    QWidget window;
    // The message box is expected to have this window as its parent, found by this object name.
    window.setObjectName(QStringLiteral("MainWindow"));
    window.show();
    // Answers the message boxes that appear and records each one with its title, text, buttons,
    // icon and parent.
    BoxAnswerer answerer;
    // The zero timer fires only once exec has started the event loop, so the empty answer arrives
    // inside the loop.
    QTimer::singleShot(0, [this] { m_Config.on_updateAvailable({}); });
    // A fallback that ends a hung loop with 99 instead of blocking the test run.
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 2);
    // Second round: the failure reason comes before the empty answer, and the box then shows the
    // reason after a blank line.
    QTimer::singleShot(0, [this] {
        m_Config.on_updateCheckFailed(QStringLiteral("http://h/q refused the connection"));
        m_Config.on_updateAvailable({});
    });
    EXPECT_EQ(QApplication::exec(), 2);
    ASSERT_EQ(answerer.boxes().size(), 2);
    EXPECT_EQ(answerer.boxes().at(1).text,
              QStringLiteral("Failed to query latest client\nversion from update server.\n\n"
                             "http://h/q refused the connection"));
    const BoxAnswerer::Box &box = answerer.boxes().first();
    EXPECT_EQ(box.title, QStringLiteral("Error"));
    EXPECT_EQ(box.text,
              QStringLiteral("Failed to query latest client\nversion from update server."));
    EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Abort));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.parentName, QStringLiteral("MainWindow"));
    EXPECT_TRUE(m_Ready.isEmpty());
    EXPECT_TRUE(m_Fatal.isEmpty());
}

// Without a version on the command line the session waits for the version
// server compiled into the program (on loopback in test builds).
TEST_F(UpdateCheckerTest, CommandLineWithoutVersionWaitsForTheServer)
{
    // The version URL compiled into the program. The test runs only when it points at loopback.
    const QUrl url(AppGlobals::versionQueryUrl());
    ASSERT_EQ(url.host(), QStringLiteral("127.0.0.1")) << "a product build asks a real server";
    QTemporaryDir root;
    // Writes the versions file at the URL's own path under the root, so the server answers that
    // exact URL.
    ASSERT_TRUE(run(QStringLiteral(QVX_RELEASE_TOOL),
                    {QStringLiteral("versions"), root.path() + url.path(),
                     QStringLiteral("--channel"), QStringLiteral("stable:12:12.0 final")}));
    NginxServer server;
    // The fixed port from the URL must be free, since the compiled URL cannot be redirected
    // elsewhere.
    ASSERT_TRUE(server.startOnPort(root.path(), quint16(url.port())))
        << "port " << url.port() << " taken? " << server.errorText().toStdString();

    Configuration config;
    // The configuration asks for the query through a signal, and this connection starts it.
    QObject::connect(&config, &Configuration::versionQueryNeeded,
                     [&config] { UpdateChecker::queryFor(&config); });
    QSignalSpy ready(&config, SIGNAL(ready()));
    // Parsing succeeds without a version, but the session is not ready until the server answers.
    ASSERT_TRUE(config.parseCommandLineOptions({QStringLiteral("update")}));
    EXPECT_FALSE(config.m_Ready);
    EXPECT_EQ(config.m_ClientVersion, 0);
    // Ready comes with the stable release from the server: number 12 and text "12.0 final".
    ASSERT_TRUE(ready.wait(10000));
    EXPECT_TRUE(config.m_Ready);
    EXPECT_EQ(config.m_ClientVersion, 12);
    EXPECT_EQ(config.m_VersionString, QStringLiteral("12.0 final"));
}

} // namespace
