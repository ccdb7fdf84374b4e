// Step two of the real update executable on a client of thousands of small
// files in nested folders: a release built by qvxrelease, served by nginx on
// loopback, installed into an empty folder and over the previous release.
// The installation must equal the release byte for byte and mode for mode.

#include "nginxserver.h"
#include "testprocess.h"
#include "testsandbox.h"
#include "treesnapshot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "qtprinters.h"

namespace {

constexpr int fileCount = 3000;
constexpr int newVersion = 2;
const char clientType[] = "client_linux_amd64";

// One file of either release; absent from a release when its mode there is 0.
struct ClientFile
{
    QString path;
    QByteArray before; // content in release 1
    QByteArray after;  // content in release 2
    int modeBefore = 0;
    bool inAfter = true;
};

// Whether the file is executable in the release tree: the executable names
// and library suffixes, so that what the name rule gave before is what the
// tree states now.
bool isExecutableName(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    const QString suffix = name.section(QLatin1Char('.'), 1);
    return name == QLatin1String("qvxclient_runscript.sh") || suffix == QLatin1String("so") ||
           suffix == QLatin1String("so.1");
}

// The mode of a file after the update (umask 022): the release states every
// file's mode, so a file executable in the tree ends 0755 and any other file
// without execute permissions, keeping the rest of the mode it had installed
// (0644 for a new one); an unchanged file whose mode already agrees keeps it
// as it is.
int modeAfter(const ClientFile &file, bool installed)
{
    const bool executable = isExecutableName(file.path);
    const bool written = !installed || file.after != file.before;
    if (!written && ((file.modeBefore & 0100) != 0) == executable)
        return file.modeBefore;
    if (executable)
        return 0755;
    return installed ? (file.modeBefore & 0666) : 0644;
}

// Release 1: fileCount files below 30 x 7 folders, of three forms (packed,
// gzip, plain) and of several modes. Release 2 changes every fourth file,
// deletes every 25th and adds 300 in new folders.
QList<ClientFile> clientFiles()
{
    static const char *const suffixes[] = {".bin", ".txt", ".dat", ".so", ".so.1", ""};
    static const int modes[] = {0644, 0600, 0755, 0640, 0755, 0700};
    QList<ClientFile> files;
    for (int i = 0; i < fileCount; ++i) {
        ClientFile file;
        file.path = QStringLiteral("d%1/s%2/f%3%4")
                        .arg(i % 30)
                        .arg(i % 7)
                        .arg(i)
                        .arg(QLatin1String(suffixes[i % 6]));
        file.before = TestSandbox::randomBytes(100 + (i * 37) % 1500, quint32(i));
        if (i % 6 == 1) // text compresses
            file.before = QByteArray("line of text ").repeated(1 + i % 90);
        file.after = i % 4 == 0 ? file.before + "changed" : file.before;
        file.modeBefore = modes[(i / 6) % 6];
        file.inAfter = i % 25 != 1;
        files.append(file);
    }
    for (int i = 0; i < 300; ++i) {
        ClientFile file;
        file.path =
            QStringLiteral("new/n%1/a%2%3").arg(i % 12).arg(i).arg(QLatin1String(suffixes[i % 6]));
        file.after = TestSandbox::randomBytes(50 + i, quint32(100000 + i));
        files.append(file);
    }
    ClientFile runScript;
    runScript.path = QStringLiteral("qvxclient_runscript.sh");
    runScript.before = runScript.after =
        "#!/bin/sh\necho started >>\"${QVX_CONFIG_DIR}client_started.log\"\n";
    runScript.modeBefore = 0755;
    files.append(runScript);
    return files;
}

bool writeWithMode(const QString &path, const QByteArray &content, int mode)
{
    return TestSandbox::writeFile(path, content) &&
           ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// Regular files only: the folders an update creates or leaves empty are not
// the point here.
TreeSnapshot::Tree filesOf(const QString &root)
{
    TreeSnapshot::Tree tree = TreeSnapshot::snapshot(root);
    for (auto it = tree.begin(); it != tree.end();) {
        if (QFileInfo(root + QLatin1Char('/') + it.key()).isDir())
            it = tree.erase(it);
        else
            ++it;
    }
    return tree;
}

enum class Start
{
    Empty,
    PreviousRelease,
};

class LargeSession : public ::testing::TestWithParam<Start>
{
protected:
    static void SetUpTestSuite()
    {
        s_Files = new QList<ClientFile>(clientFiles());
        s_Dir = new QTemporaryDir(TestSandbox::home() + QStringLiteral("/large-XXXXXX"));
        ASSERT_TRUE(s_Dir->isValid());
        const QString tree = s_Dir->filePath(QStringLiteral("tree"));
        QByteArray description = "plain *.txt\ngzip *.dat\n";
        for (const ClientFile &file : *s_Files) {
            if (file.inAfter)
                ASSERT_TRUE(writeWithMode(tree + QLatin1Char('/') + file.path, file.after,
                                          isExecutableName(file.path) ? 0755 : 0644));
            else if (file.modeBefore != 0)
                description += "delete " + file.path.toUtf8() + " 0\n";
        }
        const QString input = s_Dir->filePath(QStringLiteral("release.txt"));
        ASSERT_TRUE(TestSandbox::writeFile(input, description));
        const TestProcess::Result built = TestProcess::runReleaseTool(
            {QStringLiteral("build"), tree, s_Dir->filePath(QStringLiteral("www/client")),
             QStringLiteral("--key"), QStringLiteral(QVX_TEST_PRIVATE_KEY),
             QStringLiteral("--key"), QStringLiteral(QVX_TEST_MODERN_KEY),
             QStringLiteral("--product"), QStringLiteral("client"), QStringLiteral("--version"),
             QString::number(newVersion), QStringLiteral("--input"), input});
        ASSERT_TRUE(built.succeeded()) << built.output.toStdString();
    }

    static void TearDownTestSuite()
    {
        delete s_Dir;
        delete s_Files;
        s_Dir = nullptr;
        s_Files = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_Dir && m_Dir.isValid());
        m_PreviousMask = ::umask(022);
        TestSandbox::removeSessionDirectories();
        QFile::remove(TestSandbox::configDir() + QStringLiteral("client_started.log"));
        // The updater writes its log only where this marker is.
        ASSERT_TRUE(TestSandbox::writeFile(
            TestSandbox::tempDir() + QStringLiteral("/qvx_update_log"), QByteArray()));
        ASSERT_TRUE(m_Server.start(s_Dir->filePath(QStringLiteral("www")))) << m_Server.errorText();
        // The alpha channel of update.ini names the server and the release.
        ASSERT_TRUE(TestSandbox::writeFile(
            TestSandbox::configDir() + QStringLiteral("update.ini"),
            "[Channel]\nalpha=" + m_Server.url(QStringLiteral("/client/")).toUtf8() +
                "\nalphaRevno=" + QByteArray::number(newVersion) + "\n"));
    }

    void TearDown() override
    {
        m_Server.stop();
        QFile::remove(TestSandbox::configDir() + QStringLiteral("update.ini"));
        TestSandbox::removeSessionDirectories();
        ::umask(m_PreviousMask);
    }

    QString install() const { return m_Dir.filePath(QStringLiteral("install")); }

    // The end of the updater's newest log, for failure messages.
    static QString logTail()
    {
        const QDir logs(TestSandbox::tempDir() + QStringLiteral("/quorvex_update_log"));
        const QStringList names =
            logs.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Time);
        if (names.isEmpty())
            return QString();
        const QByteArray text = TestSandbox::readFile(logs.filePath(names.first()));
        return QString::fromUtf8(text.right(4000));
    }

    // The session directory that step one leaves for step two: the new
    // updater and its update.ini naming the installation.
    QString prepareStepTwo() const
    {
        const QString session = TestSandbox::tempDir() + QStringLiteral("/quorvex_temp_1");
        const QString updater = session + QStringLiteral("/update");
        EXPECT_TRUE(QDir().mkpath(session));
        EXPECT_TRUE(QFile::copy(TestSandbox::updateExecutable(), updater));
        EXPECT_TRUE(
            QFile::setPermissions(updater, QFile::permissions(updater) | QFileDevice::ExeOwner));
        EXPECT_TRUE(TestSandbox::writeFile(
            session + QStringLiteral("/update.ini"),
            "[current]\nversion=" + QByteArray::number(newVersion) + "\ndir=" + session.toUtf8() +
                "\nqvxdir=" + install().toUtf8() + "\ntype=" + clientType + "\n"));
        return updater;
    }

    static QList<ClientFile> *s_Files;
    static QTemporaryDir *s_Dir;
    QTemporaryDir m_Dir;
    NginxServer m_Server;
    mode_t m_PreviousMask = 022;
};

QList<ClientFile> *LargeSession::s_Files = nullptr;
QTemporaryDir *LargeSession::s_Dir = nullptr;

TEST_P(LargeSession, InstallsEveryFileWithItsMode)
{
    const bool fromPrevious = GetParam() == Start::PreviousRelease;
    const QString expected = m_Dir.filePath(QStringLiteral("expected"));
    ASSERT_TRUE(QDir().mkpath(install()));
    for (const ClientFile &file : qAsConst(*s_Files)) {
        const bool installed = fromPrevious && file.modeBefore != 0;
        if (installed) {
            ASSERT_TRUE(writeWithMode(install() + QLatin1Char('/') + file.path, file.before,
                                      file.modeBefore));
        }
        if (file.inAfter) {
            ASSERT_TRUE(writeWithMode(expected + QLatin1Char('/') + file.path, file.after,
                                      modeAfter(file, installed)));
        }
    }

    const TestProcess::Options options = [] {
        TestProcess::Options o;
        o.timeoutMs = 240000;
        return o;
    }();
    const TestProcess::Result run =
        TestProcess::run(prepareStepTwo(),
                         {QStringLiteral("--clientupdate"), QLatin1String(clientType),
                          QString::number(newVersion), QStringLiteral("#")},
                         options);
    ASSERT_TRUE(run.succeeded()) << run.output.toStdString() << logTail().toStdString();

    const QStringList differences =
        TreeSnapshot::differences(filesOf(expected), filesOf(install()));
    EXPECT_TRUE(differences.isEmpty())
        << differences.size() << " differences, the first: "
        << differences.mid(0, 10).join(QLatin1Char('\n')).toStdString();
    // The client is started last, detached.
    const QString started = TestSandbox::configDir() + QStringLiteral("client_started.log");
    for (int i = 0; i < 100 && !QFileInfo::exists(started); ++i)
        QThread::msleep(50);
    EXPECT_TRUE(QFileInfo::exists(started));
}

INSTANTIATE_TEST_SUITE_P(Client, LargeSession,
                         ::testing::Values(Start::Empty, Start::PreviousRelease),
                         [](const ::testing::TestParamInfo<Start> &row) {
                             return std::string(row.param == Start::Empty ? "IntoAnEmptyFolder"
                                                                          : "OverTheLastRelease");
                         });

} // namespace
