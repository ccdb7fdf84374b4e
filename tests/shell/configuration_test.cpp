/*
 * Exercises Configuration's command-line parsing, its update-channel lookup across two update.ini
 * files, its [update] settings, its temp-directory creation, and the free helpers configDir and
 * defaultClientType. The fixture deletes both update.ini files before and after every test, so
 * each case writes exactly the files it means to test. Two parameter tables drive the command-line
 * and channel checks, and each row becomes a named test. Results are read straight from
 * Configuration's m_ members, and the fatalError and versionQueryNeeded signals are counted with
 * QSignalSpy.
 */
#include "shell/appglobals.h"
#include "shell/configuration.h"

#include "qtprinters.h"
#include "testsandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The update.ini beside the test executable, which stands in the install directory's place in the
// channel and settings lookups.
QString installIni()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/update.ini");
}

QString configIni()
{
    // configDir() always ends in '/' (see ConfigDirTest below), so no separator is added here.
    return configDir() + QStringLiteral("update.ini");
}

// Each test starts with neither update.ini and leaves none behind.
class ConfigurationTest : public ::testing::Test
{
protected:
    void SetUp() override { removeInis(); }
    void TearDown() override { removeInis(); }
    // QFile::remove just returns false for a file that is absent, and that result is ignored, so
    // this runs the same whether or not a test wrote either file.
    static void removeInis()
    {
        QFile::remove(installIni());
        QFile::remove(configIni());
    }
};

// Prepends "update" as argv[0] so the parser sees the real arguments from index 1, e.g. argv({"a",
// "1"}) gives ["update", "a", "1"].
QStringList argv(std::initializer_list<const char *> args)
{
    QStringList list{QStringLiteral("update")};
    for (const char *arg : args)
        list << QString::fromUtf8(arg);
    return list;
}

// One command-line row. fatalError and unattended are checked for every row; the remaining
// expectations are compared only when accepted is true. unattended defaults to false, so most rows
// leave it out.
struct CommandLineCase
{
    const char *name;
    QStringList args;
    bool accepted;
    // 1 for the --clientupdate (step two) form, 0 for the rest.
    int updateMode;
    QString clientType;
    // 0 means no version was given; it decides both the expected m_Ready and whether a version
    // query is expected.
    int version;
    // Stays empty when the last step-two word is "#", too long or not printable; none of these
    // rejects the command line.
    QString versionString;
    QString fatalError; // empty: none expected
    bool unattended = false;
};

// Inherits the fixture so no channel file is present; an alpha channel would otherwise override
// the command-line version, as AlphaChannelRevisionWinsOverTheCommandLine shows.
class CommandLineTest : public ConfigurationTest,
                        public ::testing::WithParamInterface<CommandLineCase>
{
};

TEST_P(CommandLineTest, ParsesEveryForm)
{
    const CommandLineCase &c = GetParam();
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QSignalSpy query(&config, &Configuration::versionQueryNeeded);

    EXPECT_EQ(config.parseCommandLineOptions(c.args), c.accepted);
    // fatal.at(0).at(0) is the first argument of the first emission, the message text.
    if (c.fatalError.isEmpty()) {
        EXPECT_EQ(fatal.count(), 0);
    } else {
        ASSERT_EQ(fatal.count(), 1);
        EXPECT_EQ(fatal.at(0).at(0).toString(), c.fatalError);
    }
    EXPECT_EQ(config.m_Unattended, c.unattended);
    // For rejected rows the type, version and mode fields of the table are never compared, which
    // is why e.g. StepTwoTypeOnly's updateMode of 1 has no effect.
    if (!c.accepted) {
        EXPECT_FALSE(config.m_Ready);
        EXPECT_EQ(query.count(), 0) << "a rejected command line asks no server";
        return;
    }
    EXPECT_EQ(config.m_UpdateMode, c.updateMode);
    EXPECT_EQ(config.m_ClientType, c.clientType);
    EXPECT_EQ(config.m_ClientVersion, c.version);
    EXPECT_EQ(config.m_VersionString, c.versionString);
    // The switch stands anywhere and leaves the forms as they are.
    EXPECT_EQ(config.m_AllowDowngrade, c.args.contains(QStringLiteral("--allow-downgrade")));
    // Ready only once the target version is known; otherwise the session waits
    // for the version server, which the configuration's owner asks once.
    EXPECT_EQ(config.m_Ready, c.version != 0);
    // Exactly one versionQueryNeeded emission when no version came from the command line, none
    // otherwise.
    EXPECT_EQ(query.count(), c.version == 0 ? 1 : 0);
    // With no update.ini present the channel is stable (0) and the base URL is the default.
    EXPECT_EQ(config.m_Channel, 0);
    EXPECT_EQ(AppGlobals::channelBaseUrl(), AppGlobals::defaultChannelBaseUrl());
}

// Expected default client types: updater for a plain start, client for --clientupdate alone,
// matching defaultClientType(0) and (1) at the end.
const QString client = QStringLiteral("client_linux_amd64");
const QString updater = QStringLiteral("update_linux_amd64");

// The lambda at the end names each test after its row, so names must stay unique and made of
// letters, digits and underscores. Rows show the rules: a version string of 64 characters is kept,
// 65 or a control character drops it; "#" leaves it empty; only versions above zero pass;
// --allow-downgrade and --unattended may stand anywhere; an unknown option rejects even after a
// valid form; one plain word or three or more are rejected rather than treated as a plain start.
INSTANTIATE_TEST_SUITE_P(
    Forms, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"Empty", argv({}), true, 0, updater, 0, {}, {}},
        CommandLineCase{"TypeAndVersion",
                        argv({"client_linux_x86", "1234"}),
                        true,
                        0,
                        QStringLiteral("client_linux_x86"),
                        1234,
                        {},
                        {}},
        CommandLineCase{"StepTwoFull",
                        argv({"--clientupdate", "client_linux_amd64", "1234", "#"}),
                        true,
                        1,
                        client,
                        1234,
                        {},
                        {}},
        CommandLineCase{
            "StepTwoAllowingDowngrade",
            argv({"--clientupdate", "client_linux_amd64", "1234", "#", "--allow-downgrade"}),
            true,
            1,
            client,
            1234,
            {},
            {}},
        CommandLineCase{"AllowingDowngradeBeforeTypeAndVersion",
                        argv({"--allow-downgrade", "client_linux_x86", "1234"}),
                        true,
                        0,
                        QStringLiteral("client_linux_x86"),
                        1234,
                        {},
                        {}},
        CommandLineCase{"StepTwoVersionString",
                        argv({"--clientupdate", "client_linux_amd64", "1234", "5.2 beta"}),
                        true,
                        1,
                        client,
                        1234,
                        QStringLiteral("5.2 beta"),
                        {}},
        CommandLineCase{"StepTwoVersionStringOfTheLongestLength",
                        argv({"--clientupdate", "client_linux_amd64", "1234"})
                            << QString(64, QLatin1Char('v')),
                        true,
                        1,
                        client,
                        1234,
                        QString(64, QLatin1Char('v')),
                        {}},
        CommandLineCase{"StepTwoVersionStringTooLong",
                        argv({"--clientupdate", "client_linux_amd64", "1234"})
                            << QString(65, QLatin1Char('v')),
                        true,
                        1,
                        client,
                        1234,
                        {},
                        {}},
        CommandLineCase{"StepTwoVersionStringNotPrintable",
                        argv({"--clientupdate", "client_linux_amd64", "1234", "3.2\n\x1b[2J"}),
                        true,
                        1,
                        client,
                        1234,
                        {},
                        {}},
        CommandLineCase{"StepTwoAlone", argv({"--clientupdate"}), true, 1, client, 0, {}, {}},
        // Step one always hands over type and version together.
        CommandLineCase{"StepTwoTypeOnly",
                        argv({"--clientupdate", "custom_type"}),
                        false,
                        1,
                        {},
                        0,
                        {},
                        QStringLiteral("No client version specified")},
        CommandLineCase{
            "NoUser", argv({"--nouser", "update_linux_amd64", "77"}), true, 0, updater, 77, {}, {}},
        CommandLineCase{"ClientUpdateIsCaseSensitive",
                        argv({"--ClientUpdate", "x", "5"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Unknown option: --ClientUpdate")},
        CommandLineCase{"InvalidVersion",
                        argv({"client_linux_x86", "abc"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Invalid version nr (abc)")},
        CommandLineCase{"InvalidVersionStepTwo",
                        argv({"--clientupdate", "client", "12x"}),
                        false,
                        1,
                        {},
                        0,
                        {},
                        QStringLiteral("Invalid version nr (12x)")},
        CommandLineCase{"ZeroVersion",
                        argv({"client_linux_x86", "0"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Invalid version nr (0)")},
        CommandLineCase{"NegativeVersion",
                        argv({"client_linux_x86", "-5"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Invalid version nr (-5)")},
        // Shapes no form has are rejected, not read as a plain start.
        CommandLineCase{"OneArgument",
                        argv({"client_linux_x86"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("No client version specified")},
        CommandLineCase{"FourPlainArguments",
                        argv({"a", "1", "b"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Too many arguments: a 1 b")},
        CommandLineCase{"FiveWords",
                        argv({"a", "b", "c", "d", "e"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Too many arguments: a b c d e")},
        CommandLineCase{"StepTwoWithAWordTooMany",
                        argv({"--clientupdate", "client_linux_amd64", "1234", "#", "extra"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Too many arguments: --clientupdate client_linux_amd64 "
                                       "1234 # extra")},
        CommandLineCase{"UnknownOption",
                        argv({"--bogus"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Unknown option: --bogus")},
        CommandLineCase{"UnknownShortOptionAfterAForm",
                        argv({"client_linux_x86", "12", "-v"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Unknown option: -v")},
        CommandLineCase{"OptionInPlaceOfTheClientType",
                        argv({"--nouser", "--help", "x"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Unknown option: --help")},
        CommandLineCase{
            "UnattendedAlone", argv({"--unattended"}), true, 0, updater, 0, {}, {}, true},
        CommandLineCase{"UnattendedBeforeStepTwo",
                        argv({"--unattended", "--clientupdate", "client_linux_amd64", "1234", "#"}),
                        true,
                        1,
                        client,
                        1234,
                        {},
                        {},
                        true},
        CommandLineCase{"UnattendedAfterTypeAndVersion",
                        argv({"client_linux_x86", "1234", "--unattended"}),
                        true,
                        0,
                        QStringLiteral("client_linux_x86"),
                        1234,
                        {},
                        {},
                        true},
        CommandLineCase{"UnattendedWithAnUnknownOption",
                        argv({"--unattended", "--quiet"}),
                        false,
                        0,
                        {},
                        0,
                        {},
                        QStringLiteral("Unknown option: --quiet"),
                        true}),
    [](const ::testing::TestParamInfo<CommandLineCase> &row) { return row.param.name; });

// The second argument is the index of the client type in the list: ["update", "--nouser"] has
// nothing at index 2, so the type is missing; ["update", "--nouser", "client"] has no index 3, so
// the version is missing.
TEST_F(ConfigurationTest, ParseClientArgsReportsWhatIsMissing)
{
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    EXPECT_FALSE(config.parseClientArgs(argv({"--nouser"}), 2));
    EXPECT_FALSE(config.parseClientArgs(argv({"--nouser", "client"}), 2));
    // Each failing call reports exactly one fatalError.
    ASSERT_EQ(fatal.count(), 2);
    EXPECT_EQ(fatal.at(0).at(0).toString(), QStringLiteral("No client type specified"));
    EXPECT_EQ(fatal.at(1).at(0).toString(), QStringLiteral("No client version specified"));
}

// An alpha entry in the config ini supplies the version (7), so the invalid "notanumber" raises no
// error, the channel is 2 and the session is ready at once.
TEST_F(ConfigurationTest, AlphaChannelRevisionWinsOverTheCommandLine)
{
    TestSandbox::writeFile(configIni(),
                           "[Channel]\nalpha=http://alpha.example/rel\nalphaRevno=7\n");
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    // The command-line version is not even parsed.
    ASSERT_TRUE(config.parseCommandLineOptions(argv({"client_linux_x86", "notanumber"})));
    EXPECT_EQ(fatal.count(), 0);
    EXPECT_EQ(config.m_Channel, 2);
    EXPECT_EQ(config.m_ClientVersion, 7);
    EXPECT_TRUE(config.m_Ready);
    // The alpha URL is given a trailing '/'.
    EXPECT_EQ(AppGlobals::channelBaseUrl(), QStringLiteral("http://alpha.example/rel/"));
}

// One channel row: which ini file to write, its contents, and the expected channel, version and
// base URL.
struct ChannelCase
{
    const char *name;
    const char *where; // "config", "install" or "none"
    QByteArray ini;
    int channel;
    int version;
    QString url; // empty: the default URL
};

class ChannelTest : public ConfigurationTest, public ::testing::WithParamInterface<ChannelCase>
{
};

TEST_P(ChannelTest, FindsTheChannel)
{
    const ChannelCase &c = GetParam();
    // For "none" nothing is written, and the fixture has already removed both files.
    if (qstrcmp(c.where, "config") == 0)
        TestSandbox::writeFile(configIni(), c.ini);
    else if (qstrcmp(c.where, "install") == 0)
        TestSandbox::writeFile(installIni(), c.ini);

    Configuration config;
    // Preset to a value no row expects, so each row shows whether getUpdateChannel overwrote the
    // version.
    config.m_ClientVersion = 99; // reset by every channel but alpha
    config.getUpdateChannel();
    EXPECT_EQ(config.m_Channel, c.channel);
    EXPECT_EQ(config.m_ClientVersion, c.version);
    EXPECT_EQ(AppGlobals::channelBaseUrl(),
              c.url.isEmpty() ? AppGlobals::defaultChannelBaseUrl() : c.url);
    // Every channel's base URL, default or alpha, ends in '/'.
    EXPECT_TRUE(AppGlobals::channelBaseUrl().endsWith(QLatin1Char('/')));
}

// InstallCapitalBeta shows a "Beta" key winning over a lowercase beta=false; InstallAlpha shows
// alpha outranking beta in the same file and a URL already ending in '/' left as it is;
// AlphaWithoutRevision gives version 0 with the alpha URL; an empty beta value reads as stable.
INSTANTIATE_TEST_SUITE_P(
    Channels, ChannelTest,
    ::testing::Values(
        ChannelCase{"Neither", "none", {}, 0, 0, {}},
        ChannelCase{"ConfigStable", "config", "[Channel]\n", 0, 0, {}},
        ChannelCase{"ConfigBeta", "config", "[Channel]\nbeta=true\n", 1, 0, {}},
        ChannelCase{
            "InstallCapitalBeta", "install", "[Channel]\nbeta=false\nBeta=true\n", 1, 0, {}},
        ChannelCase{"InstallAlpha", "install",
                    "[Channel]\nalpha=http://127.0.0.1:9/a/\nalphaRevno=12\nbeta=true\n", 2, 12,
                    QStringLiteral("http://127.0.0.1:9/a/")},
        ChannelCase{"AlphaWithoutRevision", "config", "[Channel]\nalpha=http://h/x\n", 2, 0,
                    QStringLiteral("http://h/x/")},
        ChannelCase{"UnreadableBetaFallsBack", "config", "[Channel]\nbeta=\n", 0, 0, {}}),
    [](const ::testing::TestParamInfo<ChannelCase> &row) { return row.param.name; });

// Both files exist: the config ini's beta entry is used and the install ini's alpha entry is
// ignored, giving channel 1 and version 0 rather than 2 and 3.
TEST_F(ConfigurationTest, ConfigIniIsLookedUpBeforeInstallIni)
{
    TestSandbox::writeFile(configIni(), "[Channel]\nbeta=true\n");
    TestSandbox::writeFile(installIni(), "[Channel]\nalpha=http://h/\nalphaRevno=3\n");
    Configuration config;
    config.getUpdateChannel();
    EXPECT_EQ(config.m_Channel, 1);
    EXPECT_EQ(config.m_ClientVersion, 0);
}

// Settings come from the install ini's [update] section. streams falls back to 6 when it is
// missing, zero, negative or not a number; proxy stays empty when absent.
TEST_F(ConfigurationTest, ReadUpdateSettings)
{
    const struct
    {
        QByteArray ini;
        QString proxy;
        int streams;
    } cases[] = {
        {"", QString(), 6},
        {"[update]\nstreams=2\nproxy=http://proxy:3128\n", QStringLiteral("http://proxy:3128"), 2},
        {"[update]\nstreams=0\n", QString(), 6},
        {"[update]\nstreams=-3\n", QString(), 6},
        {"[update]\nstreams=lots\n", QString(), 6},
    };
    for (const auto &c : cases) {
        // Labels any failure with the ini text of the case, since all cases share one test.
        SCOPED_TRACE(c.ini.constData());
        // Each case overwrites the previous file; the first case writes an empty file, which
        // yields the defaults.
        TestSandbox::writeFile(installIni(), c.ini);
        Configuration config;
        config.readUpdateSettings();
        EXPECT_EQ(config.m_Proxy, c.proxy);
        EXPECT_EQ(config.m_Streams, c.streams);
    }
}

// With an empty temp argument initalizeStart takes the first free quorvex_temp_N under
// QDir::tempPath(): 0 to 4 are directories and 5 is a plain file, so 6 is chosen and created.
TEST_F(ConfigurationTest, CreateTempDirSkipsExistingDirectories)
{
    const QString base = QDir::tempPath() + QStringLiteral("/quorvex_temp_");
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(QDir().mkpath(base + QString::number(i)));
    TestSandbox::writeFile(base + QStringLiteral("5"), "a file takes the name too");

    Configuration config;
    ASSERT_TRUE(config.initalizeStart(QString(), QString()));
    EXPECT_EQ(config.m_TempDir, base + QStringLiteral("6"));
    EXPECT_TRUE(QFileInfo(config.m_TempDir).isDir());
    // An empty install-directory argument means the application's own directory.
    EXPECT_EQ(config.m_InstallDir, QCoreApplication::applicationDirPath());

    // Removes both directory and file forms for 0 to 6; each call simply fails on the form that is
    // not there.
    for (int i = 0; i <= 6; ++i) {
        QDir(base + QString::number(i)).removeRecursively();
        QFile::remove(base + QString::number(i));
    }
}

// Non-empty arguments are stored verbatim; the test never creates these paths and the call still
// returns true.
TEST_F(ConfigurationTest, InitalizeStartKeepsGivenDirectories)
{
    Configuration config;
    ASSERT_TRUE(
        config.initalizeStart(QStringLiteral("/t/quorvex_temp_3"), QStringLiteral("/opt/q")));
    EXPECT_EQ(config.m_TempDir, QStringLiteral("/t/quorvex_temp_3"));
    EXPECT_EQ(config.m_InstallDir, QStringLiteral("/opt/q"));
}

// Two failures, each reported by exactly one fatalError with m_TempDir left empty: every name from
// quorvex_temp_0 to quorvex_temp_999 taken, and a TMPDIR that does not exist.
TEST_F(ConfigurationTest, CreateTempDirFailures)
{
    const QString root = TestSandbox::root() + QStringLiteral("/tempdirs");
    // Every candidate name taken.
    const QString full = root + QStringLiteral("/full");
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(QDir().mkpath(full + QStringLiteral("/quorvex_temp_") + QString::number(i)));
    const struct
    {
        QString tmpdir;
        QString error;
    } cases[] = {
        {full, QStringLiteral("Unable to create temp directory.")},
        // Qt finds no temporary directory when TMPDIR names none.
        {root + QStringLiteral("/missing"), QStringLiteral("Unable to get temp directory.")},
    };
    // TMPDIR is what QDir::tempPath() reads on Unix; it is saved here and put back after the loop
    // so later tests see the original.
    const QByteArray saved = qgetenv("TMPDIR");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpdir);
        qputenv("TMPDIR", QFile::encodeName(c.tmpdir));
        Configuration config;
        QSignalSpy fatal(&config, &Configuration::fatalError);
        EXPECT_FALSE(config.initalizeStart(QString(), QString()));
        ASSERT_EQ(fatal.count(), 1);
        EXPECT_EQ(fatal.at(0).at(0).toString(), c.error);
        EXPECT_TRUE(config.m_TempDir.isEmpty());
    }
    qputenv("TMPDIR", saved);
    QDir(root).removeRecursively();
}

// A trailing '/' is added only when missing, so both spellings give "/some/where/"; an empty
// variable falls back to ~/.qvxclient/.
TEST(ConfigDirTest, FollowsTheEnvironment)
{
    const QByteArray saved = qgetenv("QVX_CONFIG_DIR");
    qputenv("QVX_CONFIG_DIR", "/some/where");
    EXPECT_EQ(configDir(), QStringLiteral("/some/where/"));
    qputenv("QVX_CONFIG_DIR", "/some/where/");
    EXPECT_EQ(configDir(), QStringLiteral("/some/where/"));
    qputenv("QVX_CONFIG_DIR", "");
    EXPECT_EQ(configDir(), QDir::homePath() + QStringLiteral("/.qvxclient/"));
    // Restores the variable so other tests read the configuration directory they expect.
    qputenv("QVX_CONFIG_DIR", saved);
}

TEST(DefaultClientTypeTest, DependsOnTheMode)
{
    EXPECT_EQ(defaultClientType(1), QStringLiteral("client_linux_amd64"));
    EXPECT_EQ(defaultClientType(0), QStringLiteral("update_linux_amd64"));
}

} // namespace
