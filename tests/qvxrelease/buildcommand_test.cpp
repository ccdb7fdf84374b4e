// qvxrelease build, checked with independent tools (sha512sum, gzip, openssl)
// and, for the patches it publishes, with the updater's own planner.

#include "manifest/makedownloadreplacelisttaskspecification.h"
#include "manifest/productini.h"
#include "qvxsign/rsaverifier.h"
#include "shell/configuration.h"
#include "testprocess.h"
#include "testsandbox.h"

#include <QCryptographicHash>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "corpus.h"
#include "qtprinters.h"

namespace {

struct Result
{
    // Stays -1 when the process did not end, so a hang or crash never passes as exit code 0.
    int exitCode = -1;
    QByteArray output;
};

// stdout and stderr are read separately and joined with stdout first, so lines from the two
// streams are not interleaved. Most tests search the joined output with contains().
Result runProgram(const QString &program, const QStringList &args)
{
    TestProcess::Options options;
    options.channels = TestProcess::Channels::Separate;
    const TestProcess::Result run = TestProcess::run(program, args, options);
    Result result;
    if (run.ended)
        result.exitCode = run.exitCode;
    result.output = run.output + run.errors;
    return result;
}

Result build(const QStringList &args)
{
    // Puts the build subcommand before the caller's arguments.
    return runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                      QStringList{QStringLiteral("build")} + args);
}

bool put(const QString &path, const QByteArray &bytes)
{
    // Creates the parent folders first, so deep paths need no separate mkpath. Only the write's
    // result is returned.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return TestSandbox::writeFile(path, bytes);
}

TEST(BuildCommand, OutputAgreesWithIndependentTools)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    // Eight bytes, two of them non-text, repeated 999 times: 7992 bytes.
    ASSERT_TRUE(
        put(tree + QStringLiteral("/bin/app"), QByteArray("binary\x01\x02", 8).repeated(999)));
    ASSERT_TRUE(put(tree + QStringLiteral("/lib/libq.so.5"), QByteArray("library").repeated(3000)));
    ASSERT_TRUE(put(tree + QStringLiteral("/notes.txt"), "notes\n"));
    ASSERT_TRUE(put(tree + QStringLiteral("/empty"), QByteArray()));
    const QString description = dir.filePath(QStringLiteral("release.txt"));
    // Three description lines: lib files gzipped, text files published as they are, and a delete
    // line for "old" with value 2. Files matched by neither rule are expected under ._lzma2_
    // names.
    ASSERT_TRUE(put(description, "gzip lib/*\nplain *.txt\ndelete old 2\n"));
    const QString channel = dir.filePath(QStringLiteral("channel"));
    const Result result =
        build({tree, channel, QStringLiteral("--key"), QStringLiteral(QVX_TEST_PRIVATE_KEY),
               QStringLiteral("--product"), QStringLiteral("updater"), QStringLiteral("--version"),
               QStringLiteral("12"), QStringLiteral("--input"), description});
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();

    const QString release = channel + QStringLiteral("/12/");
    const QString ini = release + QStringLiteral("update_linux_amd64.ini");
    QSettings settings(ini, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("updater"));
    const QStringList keys = settings.allKeys();
    // Each file appears once, under its published name: app and empty as ._lzma2_, the library as
    // .gz, notes.txt unchanged.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("bin/app._lzma2_"), QStringLiteral("empty._lzma2_"),
                                 QStringLiteral("lib/libq.so.5.gz"), QStringLiteral("notes.txt")}));
    for (const QString &key : keys) {
        // Fields split on "::": [0] SHA-512 hex of the published file, [1] its size. Lines with
        // five fields add [2] the source file's digest, [3] its size and [4] its path in the tree.
        const QStringList fields = settings.value(key).toString().split(QStringLiteral("::"));
        const QString published = release + QStringLiteral("updater/") + key;
        const Result sum = runProgram(QStringLiteral("sha512sum"), {published});
        // sha512sum prints the 128 hex digits first, then the name, so only the first 128 bytes
        // are compared.
        EXPECT_EQ(sum.output.left(128), fields[0].toLatin1()) << key.toStdString();
        EXPECT_EQ(fields[1].toLongLong(), QFileInfo(published).size());
        if (fields.size() == 5) {
            const QString source = tree + QLatin1Char('/') + fields[4];
            EXPECT_EQ(runProgram(QStringLiteral("sha512sum"), {source}).output.left(128),
                      fields[2].toLatin1());
            EXPECT_EQ(fields[3].toLongLong(), QFileInfo(source).size());
        }
    }
    settings.endGroup();
    // The description's delete line reaches the ini's delete group unchanged.
    EXPECT_EQ(settings.value(QStringLiteral("delete/old")).toString(), QStringLiteral("2"));

    // gzip -dc writes to stdout, and that output must equal the 21000 bytes of the tree's library.
    const Result gunzip =
        runProgram(QStringLiteral("gzip"),
                   {QStringLiteral("-dc"), release + QStringLiteral("updater/lib/libq.so.5.gz")});
    EXPECT_EQ(gunzip.output, QByteArray("library").repeated(3000));

    // Writes the ini's raw SHA-1 digest to a file. pkeyutl verifies against that digest, not
    // against the ini itself.
    const QString digest = dir.filePath(QStringLiteral("ini.sha1"));
    ASSERT_EQ(runProgram(QStringLiteral("openssl"),
                         {QStringLiteral("dgst"), QStringLiteral("-sha1"),
                          QStringLiteral("-binary"), QStringLiteral("-out"), digest, ini})
                  .exitCode,
              0);
    // Verifies the .sig file as an RSA-PSS signature with an 8-byte salt over a SHA-1 digest,
    // using the DER public key, with a tool independent of the updater.
    const Result verify = runProgram(
        QStringLiteral("openssl"),
        {QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-in"), digest,
         QStringLiteral("-sigfile"), ini + QStringLiteral(".sig"), QStringLiteral("-pubin"),
         QStringLiteral("-inkey"), QStringLiteral(QVX_TEST_PUBLIC_KEY), QStringLiteral("-keyform"),
         QStringLiteral("DER"), QStringLiteral("-pkeyopt"), QStringLiteral("rsa_padding_mode:pss"),
         QStringLiteral("-pkeyopt"), QStringLiteral("rsa_pss_saltlen:8"),
         QStringLiteral("-pkeyopt"), QStringLiteral("digest:sha1")});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();

    // The packed ini is the ini.
    const QString unpacked = dir.filePath(QStringLiteral("unpacked.ini"));
    // unpack turns the packed ini back into bytes, which must equal the plain ini.
    EXPECT_EQ(runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                         {QStringLiteral("unpack"), ini + QStringLiteral("._lzma2_"), unpacked})
                  .exitCode,
              0);
    EXPECT_EQ(TestSandbox::readFile(unpacked), TestSandbox::readFile(ini));
}

// The example description of "build --help" is one that build accepts, and
// every instruction of it reaches the product ini.
TEST(BuildCommand, TheHelpExampleBuilds)
{
    const Result help = runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                                   {QStringLiteral("build"), QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0);
    const QString text = QString::fromUtf8(help.output);
    for (const char *keyword :
         {"section", "plain", "gzip", "delete", "preinstall", "postinstall"}) {
        // Each keyword must start a help line with two spaces and be followed by a space.
        EXPECT_TRUE(text.contains(QStringLiteral("\n  %1 ").arg(QLatin1String(keyword))))
            << keyword << " is not explained";
    }
    const QString marker = QStringLiteral("Example description:\n");
    const int start = text.indexOf(marker);
    ASSERT_GE(start, 0) << text.toStdString();
    QByteArray example;
    // The example runs from the marker up to the first line without a four-space indent. mid(4)
    // removes the indent from each line.
    for (const QString &line : text.mid(start + marker.size()).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("    ")))
            break;
        example += line.mid(4).toUtf8() + '\n';
    }
    ASSERT_FALSE(example.isEmpty());

    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    for (const char *name :
         {"qvxclient_linux_amd64", "data/readme.txt", "share/dictionary.txt", "postinstall.sh"})
        ASSERT_TRUE(put(tree + QLatin1Char('/') + QLatin1String(name), name));
    const QString description = dir.filePath(QStringLiteral("client.txt"));
    ASSERT_TRUE(put(description, example));
    const QString channel = dir.filePath(QStringLiteral("channel"));
    const Result result =
        build({tree, channel, QStringLiteral("--key"), QStringLiteral(QVX_TEST_PRIVATE_KEY),
               QStringLiteral("--product"), QStringLiteral("client"), QStringLiteral("--version"),
               QStringLiteral("7"), QStringLiteral("--input"), description});
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString() << example.toStdString();
    const QByteArray ini =
        TestSandbox::readFile(channel + QStringLiteral("/7/qvx_client_linux_amd64.ini"));
    for (const char *expected :
         {"\ndata/readme.txt=", "\nshare/dictionary.txt.gz=", "\nqvxclient_linux_amd64._lzma2_=",
          "\n[delete]\n", "\n[postinstall]\npostinstall.sh="})
        EXPECT_TRUE(ini.contains(expected)) << expected << "\n" << ini.constData();
}

TEST(BuildCommand, RejectsWhatItCannotPublish)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QString channel = dir.filePath(QStringLiteral("channel"));
    const QStringList common{tree,
                             channel,
                             QStringLiteral("--key"),
                             QStringLiteral(QVX_TEST_PRIVATE_KEY),
                             QStringLiteral("--product"),
                             QStringLiteral("client"),
                             QStringLiteral("--version"),
                             QStringLiteral("3")};
    ASSERT_TRUE(put(tree + QStringLiteral("/ok.txt"), "ok"));
    // Without --key, --product and --version the usage error is 2.
    EXPECT_EQ(build({tree, channel}).exitCode, 2);
    // An unknown product is also a usage error (2).
    EXPECT_EQ(build({tree, channel, QStringLiteral("--key"), QStringLiteral(QVX_TEST_PRIVATE_KEY),
                     QStringLiteral("--product"), QStringLiteral("server"),
                     QStringLiteral("--version"), QStringLiteral("3")})
                  .exitCode,
              2);
    // A public key passed as the signing key fails as a build error (1), not a usage error.
    EXPECT_EQ(build({tree, channel, QStringLiteral("--key"), QStringLiteral(QVX_TEST_PUBLIC_KEY),
                     QStringLiteral("--product"), QStringLiteral("client"),
                     QStringLiteral("--version"), QStringLiteral("3")})
                  .exitCode,
              1);
    // Each bad name sits alone in its own tree: a space, a semicolon, and a name ending in
    // "_patch_", the patch suffix used further down.
    for (const char *bad : {"with space.txt", "semi;colon", "x_patch_"}) {
        QTemporaryDir badTree;
        ASSERT_TRUE(put(badTree.filePath(QLatin1String(bad)), "x"));
        QStringList args = common;
        args[0] = badTree.path();
        EXPECT_EQ(build(args).exitCode, 1) << bad;
    }
    // Nothing of a rejected build looks like a release.
    EXPECT_FALSE(QFileInfo::exists(channel + QStringLiteral("/3/qvx_client_linux_amd64.ini")));
    // With the valid tree the same arguments succeed and the signature appears.
    EXPECT_EQ(build(common).exitCode, 0);
    EXPECT_TRUE(QFileInfo::exists(channel + QStringLiteral("/3/qvx_client_linux_amd64.ini.sig")));
}

QString demoKey(const char *name)
{
    return QStringLiteral(QVX_DEMO_KEY_DIR "/") + QLatin1String(name);
}

// show checks every signature beside a product ini against every key given,
// one line each; each key given must have made a signature of its kind.
TEST(ShowCommand, ChecksEverySignatureAgainstEveryKey)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QString channel = dir.filePath(QStringLiteral("channel"));
    ASSERT_TRUE(put(tree + QStringLiteral("/ok.txt"), "ok"));
    const QString other = dir.filePath(QStringLiteral("other"));
    // keygen writes a private and a public DER file. The public one made no signature of the
    // release, so it tests the "does not verify" line.
    ASSERT_EQ(runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                         {QStringLiteral("keygen"), other + QStringLiteral(".der"),
                          other + QStringLiteral(".pub.der")})
                  .exitCode,
              0);
    // Signed with the legacy key, the current and the next modern key.
    ASSERT_EQ(
        build({tree, channel, QStringLiteral("--key"), demoKey("demo_private.der"),
               QStringLiteral("--key"), demoKey("demo_modern_private.der"), QStringLiteral("--key"),
               demoKey("demo_modern_next_private.der"), QStringLiteral("--product"),
               QStringLiteral("client"), QStringLiteral("--version"), QStringLiteral("3")})
            .exitCode,
        0);
    const QString release = channel + QStringLiteral("/3");
    const QString ini = release + QStringLiteral("/qvx_client_linux_amd64.ini");
    const QByteArray sig = "qvx_client_linux_amd64.ini.sig";
    const QByteArray ed = "qvx_client_linux_amd64.ini.ed25519";
    const QString legacyKey = demoKey("demo_public.der");
    const QString currentKey = demoKey("demo_modern_public.der");
    const QString nextKey = demoKey("demo_modern_next_public.der");
    const QString otherKey = other + QStringLiteral(".pub.der");
    const QByteArray modernSignatures = TestSandbox::readFile(ini + QStringLiteral(".ed25519"));
    // Two 64-byte Ed25519 signatures, one per modern key, stored one after the other.
    ASSERT_EQ(modernSignatures.size(), 128);
    const QByteArray legacySignature = TestSandbox::readFile(ini + QStringLiteral(".sig"));
    ASSERT_FALSE(legacySignature.isEmpty());

    struct Case
    {
        const char *name;
        std::function<bool()> spoil; // nullptr: the release as built
        QStringList keys;
        int exitCode;
        QList<QByteArray> lines;
    };
    // Expected line: two spaces, "signature ", the file name, the text, and the key path if one is
    // given.
    const auto line = [](const QByteArray &file, const char *text, const QString &key = {}) {
        return "  signature " + file + text + key.toUtf8();
    };
    const Case cases[] = {
        {"every key",
         nullptr,
         {legacyKey, currentKey, nextKey},
         0,
         {line(sig, ": verified with ", legacyKey), line(ed, " 1 of 2: verified with ", currentKey),
          line(ed, " 2 of 2: verified with ", nextKey)}},
        {"the current key alone: the next key's signature is only reported",
         nullptr,
         {currentKey},
         0,
         {line(ed, " 1 of 2: verified with ", currentKey),
          line(ed, " 2 of 2: made with none of the keys given"),
          line(sig, ": not checked (no legacy key given)")}},
        {"a key that made no signature",
         nullptr,
         {legacyKey, otherKey, nextKey},
         1,
         {line(sig, ": verified with ", legacyKey), line(ed, ": DOES NOT VERIFY with ", otherKey),
          line(ed, " 2 of 2: verified with ", nextKey)}},
        {"no key",
         nullptr,
         {},
         0,
         {"  signature: not checked (no --key); beside it: " + sig + " " + ed}},
        {"the next key's signature spoilt",
         [&] {
             // Byte 100 lies in the second 64-byte signature (bytes 64 to 127), so only the next
             // key's signature breaks and the current key's still verifies.
             QByteArray bytes = modernSignatures;
             bytes[100] = char(bytes[100] ^ 1);
             return TestSandbox::writeFile(ini + QStringLiteral(".ed25519"), bytes);
         },
         {currentKey, nextKey},
         1,
         {line(ed, " 1 of 2: verified with ", currentKey),
          line(ed, " 2 of 2: made with none of the keys given"),
          line(ed, ": DOES NOT VERIFY with ", nextKey)}},
        {"truncated modern signatures",
         [&] {
             // 100 bytes is not a whole number of 64-byte signatures.
             return TestSandbox::writeFile(ini + QStringLiteral(".ed25519"),
                                           modernSignatures.left(100));
         },
         {currentKey},
         1,
         {line(ed, ": MALFORMED")}},
        {"legacy signature of another file",
         [&] {
             QByteArray bytes = legacySignature;
             // One flipped bit makes the legacy signature fail for its own key.
             bytes[0] = char(bytes[0] ^ 1);
             return TestSandbox::writeFile(ini + QStringLiteral(".sig"), bytes);
         },
         {legacyKey, currentKey},
         1,
         {line(sig, ": DOES NOT VERIFY with ", legacyKey),
          line(ed, " 1 of 2: verified with ", currentKey)}},
        {"signature files gone",
         [&] {
             return QFile::remove(ini + QStringLiteral(".sig")) &&
                    QFile::remove(ini + QStringLiteral(".ed25519"));
         },
         {legacyKey, currentKey},
         1,
         {line(sig, ": MISSING"), line(ed, ": MISSING")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both signature files are restored before each case, so a spoilt file from the previous
        // case never carries over.
        ASSERT_TRUE(TestSandbox::writeFile(ini + QStringLiteral(".sig"), legacySignature));
        ASSERT_TRUE(TestSandbox::writeFile(ini + QStringLiteral(".ed25519"), modernSignatures));
        if (c.spoil) {
            ASSERT_TRUE(c.spoil());
        }
        QStringList args{QStringLiteral("show"), release};
        for (const QString &key : c.keys)
            args << QStringLiteral("--key") << key;
        const Result shown = runProgram(QStringLiteral(QVX_RELEASE_TOOL), args);
        EXPECT_EQ(shown.exitCode, c.exitCode) << shown.output.toStdString();
        // Each expected line must appear; the output may contain other lines too.
        for (const QByteArray &expected : c.lines)
            EXPECT_TRUE(shown.output.contains(expected)) << expected.constData() << "\n"
                                                         << shown.output.toStdString();
    }
}

// --expires takes only a time that exists, and what it writes the updater
// reads as that very time: a manifest whose expiry the updater cannot read
// is refused by every installation.
struct ExpiryCase
{
    const char *given;
    const char *written; // nullptr: refused
};

class BuildExpiry : public ::testing::TestWithParam<ExpiryCase>
{
};

TEST_P(BuildExpiry, OnlyTimesThatExistAreWrittenAndTheUpdaterReadsThem)
{
    const ExpiryCase c = GetParam();
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QString channel = dir.filePath(QStringLiteral("channel"));
    ASSERT_TRUE(put(tree + QStringLiteral("/ok.txt"), "ok"));
    const Result result =
        build({tree, channel, QStringLiteral("--key"), QStringLiteral(QVX_TEST_PRIVATE_KEY),
               QStringLiteral("--product"), QStringLiteral("client"), QStringLiteral("--version"),
               QStringLiteral("3"), QStringLiteral("--expires"), QString::fromLatin1(c.given)});
    const QString ini = channel + QStringLiteral("/3/qvx_client_linux_amd64.ini");
    // A refused time is a usage error (2). The message must name the option and the rejected
    // value, and no ini may be written.
    if (!c.written) {
        EXPECT_EQ(result.exitCode, 2) << result.output.toStdString();
        EXPECT_TRUE(result.output.contains("--expires")) << result.output.toStdString();
        EXPECT_TRUE(result.output.contains(c.given)) << result.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(ini));
        return;
    }
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
    // The ini stores the time as a comment line with this prefix, in the normalised written form.
    EXPECT_TRUE(TestSandbox::readFile(ini).contains(QByteArray("; quorvex expires: ") + c.written));
    QDateTime until;
    // The updater's own reader must find a valid expiry equal to the ISO time the build wrote.
    ASSERT_EQ(ProductIni::readExpiryLine(ini, &until), ProductIni::Expiry::Valid);
    EXPECT_EQ(until, QDateTime::fromString(QString::fromLatin1(c.written), Qt::ISODate));
}

INSTANTIATE_TEST_SUITE_P(
    Times, BuildExpiry,
    ::testing::Values(ExpiryCase{"2026-02-28", "2026-02-28T00:00:00Z"},
                      ExpiryCase{"2028-02-29", "2028-02-29T00:00:00Z"},
                      ExpiryCase{"2000-02-29T23:59:59Z", "2000-02-29T23:59:59Z"},
                      ExpiryCase{"2026-12-31T00:00:00Z", "2026-12-31T00:00:00Z"},
                      ExpiryCase{"1970-01-01", "1970-01-01T00:00:00Z"},
                      // no such day
                      ExpiryCase{"2026-02-30", nullptr}, ExpiryCase{"2026-02-29", nullptr},
                      ExpiryCase{"2100-02-29", nullptr}, ExpiryCase{"2026-04-31", nullptr},
                      ExpiryCase{"2026-13-01", nullptr}, ExpiryCase{"2026-00-10", nullptr},
                      ExpiryCase{"2026-01-00", nullptr}, ExpiryCase{"2026-01-32", nullptr},
                      // no such time of day
                      ExpiryCase{"2026-01-01T24:00:00Z", nullptr},
                      ExpiryCase{"2026-01-01T12:60:00Z", nullptr},
                      ExpiryCase{"2026-01-01T12:00:60Z", nullptr},
                      // not the shape the updater reads
                      ExpiryCase{"1969-12-31", nullptr}, ExpiryCase{"2026-+1-01", nullptr},
                      ExpiryCase{"2026- 1-01", nullptr}, ExpiryCase{"2026-01-01T00:00:00", nullptr},
                      ExpiryCase{"2026-01-01 00:00:00Z", nullptr},
                      ExpiryCase{"2026-01-01T00:00:00+01", nullptr},
                      ExpiryCase{"26-01-01", nullptr}));

// A file the updater would take for one of its own working files (the
// planner refuses such a release at the start of every session) is refused
// by the build, naming the file and why; near misses are ordinary files.
TEST(BuildCommand, RefusesNamesTheUpdaterKeepsForItsWorkingFiles)
{
    struct Case
    {
        const char *file;
        bool refused;
    };
    const Case cases[] = {
        {"qvxclient_linux_amd64_old", true}, // the old copy a patch reads
        {"data/_old_readme.txt", true},      // the backup beside an installed file
        {"_new_app", true},                  // the staging copy
        {"lib/x.so_old", true},
        {"data/old_notes.txt", false},
        {"_old_dir/file.txt", false}, // only the file's own name counts
        {"x_old.txt", false},
        {"__old_x", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        QTemporaryDir dir;
        const QString tree = dir.filePath(QStringLiteral("tree"));
        const QString channel = dir.filePath(QStringLiteral("channel"));
        ASSERT_TRUE(put(tree + QStringLiteral("/ok.txt"), "ok"));
        // A fresh tree per case holds ok.txt and the one name under test.
        ASSERT_TRUE(put(tree + QLatin1Char('/') + QLatin1String(c.file), "x"));
        const Result result =
            build({tree, channel, QStringLiteral("--key"), QStringLiteral(QVX_TEST_PRIVATE_KEY),
                   QStringLiteral("--product"), QStringLiteral("client"),
                   QStringLiteral("--version"), QStringLiteral("3")});
        if (c.refused) {
            EXPECT_EQ(result.exitCode, 1) << result.output.data();
            // The refusal names the file and the reason, and the build exits with 1 before any ini
            // exists.
            EXPECT_TRUE(result.output.contains(QByteArray(c.file) +
                                               ": the updater keeps this name for its own "
                                               "working files"))
                << result.output.data();
            EXPECT_FALSE(
                QFileInfo::exists(channel + QStringLiteral("/3/qvx_client_linux_amd64.ini")));
        } else {
            EXPECT_EQ(result.exitCode, 0) << result.output.data();
        }
    }
}

// Three releases of a small product. bin/app and lib/libq.so are noise that
// packs to its own size, so a patch for a few changed bytes is far smaller;
// small.dat is so small that no patch can beat its package; notes.txt is
// plain and gets no patch.
struct ReleaseFiles
{
    QByteArray app;
    QByteArray lib;
    QByteArray small;
    QByteArray notes;
};

ReleaseFiles releaseFiles(int release)
{
    // Every release starts from the same seeded noise (seeds 7 and 8), so releases differ only by
    // the loop's changes.
    ReleaseFiles files{TestSandbox::randomBytes(40000, 7), TestSandbox::randomBytes(30000, 8),
                       "small " + QByteArray::number(release),
                       "notes " + QByteArray::number(release)};
    // Release n applies the changes for 1 to n-1. Release 3's app has "REL1" at 1000 and "REL2" at
    // 2000; these are 4-byte replacements, so the app stays 40000 bytes. Its library gets two
    // 21-byte insertions, at 5000 and at 10000.
    for (int i = 1; i < release; ++i) {
        files.app.replace(1000 * i, 4, "REL" + QByteArray::number(i));
        files.lib.insert(5000 * i, QByteArray("inserted in release ") + QByteArray::number(i));
    }
    return files;
}

QString sha512Of(const QByteArray &bytes)
{
    // toHex gives lowercase hex, the form the ini fields are compared in.
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

QString patchName(const QString &target, const QByteArray &source)
{
    // Target path, a dot, the first 16 hex digits of the source's SHA-512, then "_patch_".
    // Example: "bin/app.<16 hex>_patch_".
    return target + QLatin1Char('.') + sha512Of(source).left(16) + QStringLiteral("_patch_");
}

// The patch format follows the product: the updater's patches are applied
// by the installed updater in step one and stay in the first format; the
// client's may be of the second, named in field 4 and in the patch's
// header. A real x86-64 library, whose pointers the second format turns
// into references.
TEST(BuildCommand, PatchFormatFollowsTheProduct)
{
    REQUIRE_CORPUS();
    std::vector<Corpus::Entry> releases;
    for (const Corpus::Entry &e : Corpus::select("elf", "x86-64")) {
        // Only this library's corpus entries are kept; the first two serve as old and new.
        if (e.group == "deb/libssl3-amd64/libssl.so.3")
            releases.push_back(e);
    }
    ASSERT_GE(releases.size(), 2u);
    const QByteArray oldLib = TestSandbox::readFile(QString::fromStdString(releases[0].path));
    const QByteArray newLib = TestSandbox::readFile(QString::fromStdString(releases[1].path));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(put(dir.filePath(QStringLiteral("old/lib/libssl.so.3")), oldLib));
    ASSERT_TRUE(put(dir.filePath(QStringLiteral("new/lib/libssl.so.3")), newLib));
    const QString target = QStringLiteral("lib/libssl.so.3");
    const QString name = patchName(target, oldLib);
    struct Case
    {
        const char *product;
        const char *ini;
        QString field4;
        QByteArray version; // the header's second varint
    };
    // The client line's field 4 gets a "+f2" suffix; the updater's is the old size alone. Bytes 4
    // to 7 of each patch are compared with a fixed four-byte sequence per product.
    const Case cases[] = {
        {"client", "qvx_client_linux_amd64.ini",
         QString::number(oldLib.size()) + QStringLiteral("+f2"), QByteArray("\xDD\xD2\xD4\x09", 4)},
        {"updater", "update_linux_amd64.ini", QString::number(oldLib.size()),
         QByteArray("\x88\xB7\xCB\x09", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product);
        const QString channel = dir.filePath(QStringLiteral("channel-") + QLatin1String(c.product));
        const Result result =
            build({dir.filePath(QStringLiteral("new")), channel, QStringLiteral("--key"),
                   QStringLiteral(QVX_TEST_PRIVATE_KEY), QStringLiteral("--product"),
                   QLatin1String(c.product), QStringLiteral("--version"), QStringLiteral("2"),
                   QStringLiteral("--previous"), dir.filePath(QStringLiteral("old"))});
        ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
        QSettings settings(channel + QStringLiteral("/2/") + QLatin1String(c.ini),
                           QSettings::IniFormat);
        settings.beginGroup(QLatin1String(c.product));
        const QStringList fields = settings.value(name).toString().split(QStringLiteral("::"));
        ASSERT_EQ(fields.size(), 5) << name.toStdString();
        EXPECT_EQ(fields[3], c.field4);
        const QByteArray patch = TestSandbox::readFile(
            channel + QStringLiteral("/2/") + QLatin1String(c.product) + QLatin1Char('/') + name);
        EXPECT_EQ(patch.mid(4, 4), c.version);
    }
}

class BuildWithPrevious : public ::testing::Test
{
protected:
    // Crypto setup runs once for the suite, before any planner run that reads the signed ini.
    static void SetUpTestSuite() { RsaVerifier::initCrypto(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_Dir.isValid());
        for (int release = 1; release <= 3; ++release) {
            const ReleaseFiles files = releaseFiles(release);
            const QString tree = treeOf(release);
            ASSERT_TRUE(put(tree + QStringLiteral("/bin/app"), files.app));
            ASSERT_TRUE(put(tree + QStringLiteral("/lib/libq.so"), files.lib));
            ASSERT_TRUE(put(tree + QStringLiteral("/small.dat"), files.small));
            ASSERT_TRUE(put(tree + QStringLiteral("/notes.txt"), files.notes));
        }
        ASSERT_TRUE(put(description(), "gzip lib/*\nplain *.txt\n"));
    }

    QString treeOf(int release) const
    {
        return m_Dir.filePath(QStringLiteral("tree%1").arg(release));
    }
    QString description() const { return m_Dir.filePath(QStringLiteral("release.txt")); }

    // Release 3 with patches from releases 1 and 2 (2 given twice).
    Result buildRelease(const QString &channel) const
    {
        // Tree 2 is given twice; its second pass must add no patches, as the summary check later
        // shows.
        return build({treeOf(3), channel, QStringLiteral("--key"),
                      QStringLiteral(QVX_TEST_PRIVATE_KEY), QStringLiteral("--product"),
                      QStringLiteral("client"), QStringLiteral("--version"), QStringLiteral("3"),
                      QStringLiteral("--input"), description(), QStringLiteral("--previous"),
                      treeOf(1), QStringLiteral("--previous"), treeOf(2),
                      QStringLiteral("--previous"), treeOf(2)});
    }

    QTemporaryDir m_Dir;
};

TEST_F(BuildWithPrevious, ListsOnePatchPerEarlierVersionAndThePlannerPicksTheInstalledOne)
{
    const QString channel = m_Dir.filePath(QStringLiteral("channel"));
    const Result result = buildRelease(channel);
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
    const QString release = channel + QStringLiteral("/3/");
    const QString ini = release + QStringLiteral("qvx_client_linux_amd64.ini");
    const ReleaseFiles old1 = releaseFiles(1), old2 = releaseFiles(2), now = releaseFiles(3);
    const QString app = QStringLiteral("bin/app"), lib = QStringLiteral("lib/libq.so");

    QSettings settings(ini, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("client"));
    // Two patches each for app and lib; small.dat's patches are dropped and notes.txt gets none.
    // The list is sorted before it is compared with allKeys().
    QStringList expected{QStringLiteral("bin/app._lzma2_"), patchName(app, old1.app),
                         patchName(app, old2.app),          QStringLiteral("lib/libq.so.gz"),
                         patchName(lib, old1.lib),          patchName(lib, old2.lib),
                         QStringLiteral("notes.txt"),       QStringLiteral("small.dat._lzma2_")};
    expected.sort();
    EXPECT_EQ(settings.allKeys(), expected);
    // Every patch line: the published patch's digest and size, the earlier
    // file's digest and size, the target of the file line.
    for (const auto &[target, source] :
         {std::make_pair(app, old1.app), std::make_pair(app, old2.app),
          std::make_pair(lib, old1.lib), std::make_pair(lib, old2.lib)}) {
        const QString name = patchName(target, source);
        const QByteArray patch = TestSandbox::readFile(release + QStringLiteral("client/") + name);
        const QStringList fields = settings.value(name).toString().split(QStringLiteral("::"));
        EXPECT_EQ(fields, (QStringList{sha512Of(patch), QString::number(patch.size()),
                                       sha512Of(source), QString::number(source.size()), target}))
            << name.toStdString();
        // A few changed bytes in 30000 to 40000 bytes of noise give patches under 2000 bytes.
        EXPECT_LT(patch.size(), 2000) << name.toStdString();
    }
    settings.endGroup();

    // The updater's planner, for each installed version of the two files.
    struct Installed
    {
        const char *name;
        QByteArray app;
        QByteArray lib;
        const QByteArray *patchSource; // null: no patch applies
        bool current;
    };
    // Seeded noise that matches no release, so no patch source fits it.
    const QByteArray foreign = TestSandbox::randomBytes(40000, 99);
    const Installed cases[] = {
        {"release 1", old1.app, old1.lib, &old1.app, false},
        {"release 2", old2.app, old2.lib, &old2.app, false},
        {"release 3", now.app, now.lib, nullptr, true},
        {"unreleased", foreign, foreign, nullptr, false},
    };
    for (const Installed &c : cases) {
        QTemporaryDir temp, installation;
        Configuration config;
        config.m_UpdateMode = 1;
        config.m_ClientVersion = 3; // the release line names the version built above
        config.m_TempDir = temp.path();
        config.m_InstallDir = installation.path();
        // The ini goes into the temp dir under the name productIniName gives for update mode 1.
        ASSERT_TRUE(put(temp.filePath(productIniName(1)), TestSandbox::readFile(ini)));
        ASSERT_TRUE(put(installation.filePath(app), c.app));
        ASSERT_TRUE(put(installation.filePath(lib), c.lib));
        // small.dat and notes.txt are installed as in release 3, so only app and lib can need
        // downloads.
        ASSERT_TRUE(put(installation.filePath(QStringLiteral("small.dat")), now.small));
        ASSERT_TRUE(put(installation.filePath(QStringLiteral("notes.txt")), now.notes));
        UpdatePlan plan;
        MakeDownloadReplaceListFunc func(&config, &plan);
        ASSERT_TRUE(func.run()) << c.name;

        QStringList downloads;
        for (const DownloadEntry &entry : plan.downloads)
            downloads.append(entry.fileName);
        // An earlier release needs the two patches made from its own files. Unknown files need the
        // full packages, and the current release needs nothing.
        QStringList expectedDownloads;
        if (c.patchSource)
            expectedDownloads = QStringList{patchName(app, c.app), patchName(lib, c.lib)};
        else if (!c.current)
            expectedDownloads =
                QStringList{QStringLiteral("bin/app._lzma2_"), QStringLiteral("lib/libq.so.gz")};
        EXPECT_EQ(downloads, expectedDownloads) << c.name;
        // One replace per download, checked with ASSERT before the loop reads the entries.
        ASSERT_EQ(plan.replaces.size(), expectedDownloads.size()) << c.name;
        for (const ReplaceEntry &entry : plan.replaces) {
            const QString patch = entry.patchFile;
            // An entry names a patch exactly when the installed files came from an earlier
            // release.
            EXPECT_EQ(patch.isEmpty(), c.patchSource == nullptr) << c.name;
            if (patch.isEmpty())
                continue;
            // The chosen patch turns what is installed into the new file.
            const QString out = temp.filePath(QStringLiteral("patched"));
            const Result apply =
                runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                           {QStringLiteral("apply-patch"), installation.filePath(entry.dstName()),
                            release + QStringLiteral("client/") + patch, out});
            ASSERT_EQ(apply.exitCode, 0) << c.name << apply.output.toStdString();
            EXPECT_EQ(TestSandbox::readFile(out),
                      TestSandbox::readFile(treeOf(3) + QLatin1Char('/') + entry.dstName()))
                << c.name;
        }
    }
}

TEST_F(BuildWithPrevious, SameInputsGiveTheSameRelease)
{
    const QString first = m_Dir.filePath(QStringLiteral("first"));
    const QString second = m_Dir.filePath(QStringLiteral("second"));
    ASSERT_EQ(buildRelease(first).exitCode, 0);
    ASSERT_EQ(buildRelease(second).exitCode, 0);
    const QString ini = QStringLiteral("/3/qvx_client_linux_amd64.ini");
    // Two builds from the same inputs give the same ini. The .sig is not compared, because its
    // salt is random.
    EXPECT_EQ(TestSandbox::readFile(first + ini), TestSandbox::readFile(second + ini));
    // A --previous folder that does not exist fails the build with 1.
    EXPECT_EQ(build({treeOf(3), first, QStringLiteral("--key"),
                     QStringLiteral(QVX_TEST_PRIVATE_KEY), QStringLiteral("--product"),
                     QStringLiteral("client"), QStringLiteral("--version"), QStringLiteral("4"),
                     QStringLiteral("--previous"), m_Dir.filePath(QStringLiteral("missing"))})
                  .exitCode,
              1);
}

// Every file of a folder, by relative path.
QMap<QString, QByteArray> filesBelow(const QString &dir)
{
    QMap<QString, QByteArray> files;
    // Hidden files are included and folders are walked recursively. Keys are paths relative to
    // dir.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(dir).relativeFilePath(path), TestSandbox::readFile(path));
    }
    return files;
}

TEST_F(BuildWithPrevious, ReleaseIsTheSameWhateverTheNumberOfJobs)
{
    // Files of every form and size, many of them, so that the jobs finish
    // out of order; some changed since release 2, so patches are written too.
    for (int i = 0; i < 60; ++i) {
        const QString name = QStringLiteral("data/d%1/file%2").arg(i % 5).arg(i);
        const QByteArray noise = TestSandbox::randomBytes(i % 10 == 0 ? 300000 : 2000 + 97 * i, i);
        const QByteArray text = QByteArray("line ").repeated(50 * i + 1);
        ASSERT_TRUE(put(treeOf(2) + QLatin1Char('/') + name, noise));
        ASSERT_TRUE(put(treeOf(3) + QLatin1Char('/') + name,
                        i % 3 == 0 ? QByteArray(noise).replace(100, 6, "CHANGE") : noise));
        ASSERT_TRUE(put(treeOf(3) + QLatin1Char('/') + name + QStringLiteral(".txt"), text));
    }
    QMap<QString, QByteArray> releases[2];
    // One job and four jobs; their outputs must match file for file.
    const char *jobs[] = {"1", "4"};
    for (int i = 0; i < 2; ++i) {
        const QString channel = m_Dir.filePath(QStringLiteral("channel%1").arg(i));
        const Result result =
            build({treeOf(3), channel, QStringLiteral("--key"),
                   QStringLiteral(QVX_TEST_PRIVATE_KEY), QStringLiteral("--product"),
                   QStringLiteral("client"), QStringLiteral("--version"), QStringLiteral("3"),
                   QStringLiteral("--input"), description(), QStringLiteral("--previous"),
                   treeOf(2), QStringLiteral("--jobs"), QLatin1String(jobs[i])});
        ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
        releases[i] = filesBelow(channel);
        // The signature's salt is random; it is checked against the ini.
        const QString signature = QStringLiteral("3/qvx_client_linux_amd64.ini.sig");
        ASSERT_TRUE(releases[i].contains(signature));
        releases[i].remove(signature);
    }
    // More than the 120 files of the tree, so the ini and patches were published too.
    EXPECT_GT(releases[0].size(), 120);
    EXPECT_EQ(releases[0].keys(), releases[1].keys());
    for (auto it = releases[0].cbegin(); it != releases[0].cend(); ++it)
        EXPECT_TRUE(it.value() == releases[1].value(it.key())) << it.key().toStdString();
    // --jobs 0 is a usage error (2).
    EXPECT_EQ(build({treeOf(3), m_Dir.filePath(QStringLiteral("channel2")), QStringLiteral("--key"),
                     QStringLiteral(QVX_TEST_PRIVATE_KEY), QStringLiteral("--product"),
                     QStringLiteral("client"), QStringLiteral("--version"), QStringLiteral("3"),
                     QStringLiteral("--jobs"), QStringLiteral("0")})
                  .exitCode,
              2);
}

bool putWithMode(const QString &path, const QByteArray &bytes, int mode)
{
    return put(path, bytes) &&
           QFile::setPermissions(path, QFileDevice::Permissions(((mode & 0700) << 6) |
                                                                ((mode & 0700) << 2) |
                                                                ((mode & 070) << 1) | (mode & 07)));
}

// The tree's modes reach the manifest as lines the planner turns into each
// file's mode; names decide nothing once a release states them. Odd modes,
// and for the updater product files an installed updater would treat by name
// otherwise, are warned about.
TEST(BuildCommand, StatesTheTreesModesAndWarnsWhatTheUpdaterCannotReproduce)
{
    RsaVerifier::initCrypto();
    struct File
    {
        const char *path;
        int mode;
        ReplaceEntry::Mode expected;
        bool warnedForClient;
        bool warnedForUpdater;
    };
    using Mode = ReplaceEntry::Mode;
    // Each row gives the mode to set, the mode the planner must derive, and whether each product's
    // build warns about the file.
    const File files[] = {
        {"bin/tools/zstd", 0755, Mode::Executable, false, true},
        {"bin/start.sh", 0755, Mode::Executable, false, true},
        {"data/libnotes.so.1", 0644, Mode::NotExecutable, false, true},
        {"lib/libcurl.so.4", 0644, Mode::NotExecutable, false, true},
        {"lib/libssl.so.3", 0644, Mode::NotExecutable, false, false},
        {"update", 0755, Mode::Executable, false, false},
        {"private/key.pem", 0600, Mode::NotExecutable, true, true},
        {"bin/owner-only", 0700, Mode::Executable, true, true},
    };
    for (const char *product : {"client", "updater"}) {
        QTemporaryDir dir;
        const QString tree = dir.filePath(QStringLiteral("tree"));
        for (const File &file : files)
            ASSERT_TRUE(putWithMode(tree + QLatin1Char('/') + QLatin1String(file.path), file.path,
                                    file.mode));
        const QString channel = dir.filePath(QStringLiteral("channel"));
        const Result result =
            build({tree, channel, QStringLiteral("--key"), QStringLiteral(QVX_TEST_PRIVATE_KEY),
                   QStringLiteral("--product"), QLatin1String(product), QStringLiteral("--version"),
                   QStringLiteral("5")});
        ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
        const bool client = qstrcmp(product, "client") == 0;
        for (const File &file : files) {
            // A warning starts with "warning: ", then the path and a space, so one path never
            // matches another path's warning.
            const bool warned = result.output.contains("warning: " + QByteArray(file.path) + " ");
            EXPECT_EQ(warned, client ? file.warnedForClient : file.warnedForUpdater)
                << product << " " << file.path << "\n"
                << result.output.toStdString();
        }

        QTemporaryDir temp, installation;
        Configuration config;
        // Update mode 1 reads the client's ini and mode 0 the updater's; productIniName picks the
        // file name to match.
        config.m_UpdateMode = client ? 1 : 0;
        config.m_ClientVersion = 5;
        config.m_TempDir = temp.path();
        config.m_InstallDir = installation.path();
        const QString ini = productIniName(config.m_UpdateMode);
        ASSERT_TRUE(
            put(temp.filePath(ini), TestSandbox::readFile(channel + QStringLiteral("/5/") + ini)));
        UpdatePlan plan;
        MakeDownloadReplaceListFunc func(&config, &plan);
        ASSERT_TRUE(func.run());
        QMap<QString, ReplaceEntry::Mode> modes;
        for (const ReplaceEntry &entry : plan.replaces)
            modes.insert(entry.dstName(), entry.mode);
        // The planner makes one replace per file, and each one's mode must come from the tree, not
        // the name.
        ASSERT_EQ(modes.size(), int(std::size(files)));
        for (const File &file : files)
            EXPECT_EQ(int(modes.value(QLatin1String(file.path))), int(file.expected))
                << product << " " << file.path;
    }
}

// What earlier trees hold and the new one does not becomes delete lines: a
// removed folder as one recursive line, a removed file as a file line, from
// every earlier tree; nothing the new tree has in any form is deleted, and
// the description's own line for a path wins.
TEST(BuildCommand, PreviousTreesGiveDeleteLinesForWhatIsGone)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QString old1 = dir.filePath(QStringLiteral("old1"));
    const QString old2 = dir.filePath(QStringLiteral("old2"));
    for (const char *path : {"bin/app", "data/kept.txt", "was-a-folder", "plugins/new/x.conf"})
        ASSERT_TRUE(put(tree + QLatin1Char('/') + QLatin1String(path), "now"));
    for (const char *path :
         {"bin/app", "data/kept.txt", "data/old.txt", "was-a-folder/inside.txt",
          "plugins/legacy/a/filter.conf", "plugins/legacy/b.conf", "explicit.txt"})
        ASSERT_TRUE(put(old1 + QLatin1Char('/') + QLatin1String(path), "1"));
    for (const char *path : {"bin/app", "bin/helper", "docs/manual/index.html", "bin/tools/t"})
        ASSERT_TRUE(put(old2 + QLatin1Char('/') + QLatin1String(path), "2"));
    // An empty folder from tree 2, listed among the expected deletes.
    ASSERT_TRUE(QDir().mkpath(old2 + QStringLiteral("/empty/folder")));
    const QString description = dir.filePath(QStringLiteral("release.txt"));
    // The description's own line for explicit.txt, with value 0.
    ASSERT_TRUE(put(description, "delete explicit.txt 0\n"));

    // Folders gone entirely appear as one line with value 2; files gone from folders that remain
    // have value 1. explicit.txt keeps the description's 0.
    const QMap<QString, QString> expected{
        {QStringLiteral("bin/helper"), QStringLiteral("1")},
        {QStringLiteral("bin/tools"), QStringLiteral("2")},
        {QStringLiteral("data/old.txt"), QStringLiteral("1")},
        {QStringLiteral("docs"), QStringLiteral("2")},
        {QStringLiteral("empty"), QStringLiteral("2")},
        {QStringLiteral("explicit.txt"), QStringLiteral("0")},
        {QStringLiteral("plugins/legacy"), QStringLiteral("2")},
        // Below what is a file now: nothing there to delete, and harmless.
        {QStringLiteral("was-a-folder/inside.txt"), QStringLiteral("1")},
    };
    for (const bool keep : {false, true}) {
        const QString channel = dir.filePath(keep ? QStringLiteral("kept") : QStringLiteral("c"));
        QStringList args{tree,
                         channel,
                         QStringLiteral("--key"),
                         QStringLiteral(QVX_TEST_PRIVATE_KEY),
                         QStringLiteral("--product"),
                         QStringLiteral("client"),
                         QStringLiteral("--version"),
                         QStringLiteral("9"),
                         QStringLiteral("--input"),
                         description,
                         QStringLiteral("--previous"),
                         old1,
                         QStringLiteral("--previous"),
                         old2};
        if (keep)
            args << QStringLiteral("--keep-removed");
        const Result result = build(args);
        ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
        QSettings settings(channel + QStringLiteral("/9/qvx_client_linux_amd64.ini"),
                           QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("delete"));
        QMap<QString, QString> deletes;
        for (const QString &key : settings.allKeys())
            deletes.insert(key, settings.value(key).toString());
        if (keep) {
            // With --keep-removed only the description's own delete stays, and nothing is reported
            // as deleted.
            EXPECT_EQ(deletes, (QMap<QString, QString>{
                                   {QStringLiteral("explicit.txt"), QStringLiteral("0")}}));
            EXPECT_FALSE(result.output.contains("deleted by the update"));
            continue;
        }
        EXPECT_EQ(deletes, expected);
        // Every derived delete is named in the output. explicit.txt is skipped because the
        // description asked for it.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            if (it.key() == QLatin1String("explicit.txt"))
                continue;
            EXPECT_TRUE(result.output.contains(it.key().toUtf8())) << it.key() << "\n"
                                                                   << result.output.toStdString();
        }
    }
}

// Links that stay in the tree are released as files with their targets'
// content under their own names (the updater installs no links); a link that
// leaves the tree, dangles or names a folder is refused, naming the link.
TEST(BuildCommand, LinksInTheTreeAreReleasedAsTheirTargetsContent)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QByteArray library = TestSandbox::randomBytes(5000, 3);
    ASSERT_TRUE(putWithMode(tree + QStringLiteral("/lib/libfoo.so.1.2.3"), library, 0755));
    // A chain: libfoo.so points to libfoo.so.1, which points to the regular file libfoo.so.1.2.3.
    ASSERT_TRUE(
        QFile::link(QStringLiteral("libfoo.so.1.2.3"), tree + QStringLiteral("/lib/libfoo.so.1")));
    ASSERT_TRUE(
        QFile::link(QStringLiteral("libfoo.so.1"), tree + QStringLiteral("/lib/libfoo.so")));
    ASSERT_TRUE(put(tree + QStringLiteral("/share/a.txt"), "text"));
    ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/bin")));
    // A relative link across folders that stays inside the tree.
    ASSERT_TRUE(QFile::link(QStringLiteral("../share/a.txt"), tree + QStringLiteral("/bin/a.txt")));
    const QString channel = dir.filePath(QStringLiteral("channel"));
    QStringList args{tree,
                     channel,
                     QStringLiteral("--key"),
                     QStringLiteral(QVX_TEST_PRIVATE_KEY),
                     QStringLiteral("--product"),
                     QStringLiteral("client"),
                     QStringLiteral("--version"),
                     QStringLiteral("4")};
    const Result result = build(args);
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
    EXPECT_TRUE(result.output.contains("link lib/libfoo.so.1 -> libfoo.so.1.2.3"))
        << result.output.toStdString();
    QSettings settings(channel + QStringLiteral("/4/qvx_client_linux_amd64.ini"),
                       QSettings::IniFormat);
    const QString digest = sha512Of(library);
    // All three names are published as separate packages whose source digest is the library's own,
    // and none of them is a link.
    for (const char *name : {"lib/libfoo.so", "lib/libfoo.so.1", "lib/libfoo.so.1.2.3"}) {
        const QStringList fields =
            settings
                .value(QStringLiteral("client/") + QLatin1String(name) + QStringLiteral("._lzma2_"))
                .toString()
                .split(QStringLiteral("::"));
        ASSERT_EQ(fields.size(), 5) << name;
        EXPECT_EQ(fields[2], digest) << name;
        EXPECT_FALSE(QFileInfo(channel + QStringLiteral("/4/client/") + QLatin1String(name) +
                               QStringLiteral("._lzma2_"))
                         .isSymLink());
    }
    const QByteArray ini =
        TestSandbox::readFile(channel + QStringLiteral("/4/qvx_client_linux_amd64.ini"));
    // The link libfoo.so.1 must get an executable line in the ini, from its target's 0755 mode.
    EXPECT_TRUE(ini.contains("; quorvex executable: lib/libfoo.so.1\n")) << ini.constData();

    QTemporaryDir outside;
    ASSERT_TRUE(put(outside.filePath(QStringLiteral("secret")), "secret"));
    struct Bad
    {
        const char *link;
        QString target;
    };
    // Refused targets: a relative path out of the tree, an absolute path, a path through tree/..
    // to the temporary folder, a missing file, and a folder.
    const Bad bads[] = {
        {"lib/zzlink", QStringLiteral("../../") + QFileInfo(outside.path()).fileName()},
        {"lib/abs", outside.filePath(QStringLiteral("secret"))},
        {"lib/up", QStringLiteral("../../tree/../") + QFileInfo(dir.path()).fileName()},
        {"lib/dangling", QStringLiteral("libbar.so.9")},
        {"lib/folder", QStringLiteral("../share")},
    };
    for (const Bad &bad : bads) {
        const QString link = tree + QLatin1Char('/') + QLatin1String(bad.link);
        ASSERT_TRUE(QFile::link(bad.target, link));
        // Each refused build writes to the same other channel. Each bad link is removed after its
        // case, so every build sees exactly one.
        args[1] = dir.filePath(QStringLiteral("refused"));
        const Result refused = build(args);
        EXPECT_EQ(refused.exitCode, 1) << bad.link;
        EXPECT_TRUE(refused.output.contains(QByteArray(bad.link) + " -> "))
            << bad.link << ": " << refused.output.toStdString();
        ASSERT_TRUE(QFile::remove(link));
    }
}

// show lists what a release folder holds and fails where the updater would:
// a named file missing or changed, a signature that does not verify. A
// second build of the same version is refused unless asked for.
TEST_F(BuildWithPrevious, ShowChecksTheFolderAndRebuildingNeedsReplace)
{
    const QString channel = m_Dir.filePath(QStringLiteral("channel"));
    const Result built = buildRelease(channel);
    ASSERT_EQ(built.exitCode, 0);
    // Not a terminal: a plain line per file, then the summary with the
    // patches of each earlier tree (release 2 given twice shares its patches).
    for (const QByteArray &expected :
         {QByteArray("[4/4] "), "patches from " + treeOf(1).toUtf8() + ": 2, ",
          "patches from " + treeOf(2).toUtf8() + ": 2, ",
          "patches from " + treeOf(2).toUtf8() + ": 0, 0 bytes",
          QByteArray("4 files, 70056 bytes, published as ")})
        EXPECT_TRUE(built.output.contains(expected)) << expected.constData() << "\n"
                                                     << built.output.toStdString();
    const QString release = channel + QStringLiteral("/3");
    const auto show = [&](const QString &key) {
        QStringList args{QStringLiteral("show"), release};
        if (!key.isEmpty())
            args << QStringLiteral("--key") << key;
        return runProgram(QStringLiteral(QVX_RELEASE_TOOL), args);
    };
    // Checked with the public key matching QVX_TEST_PRIVATE_KEY, so the legacy signature verifies.
    const Result good = show(QStringLiteral(QVX_TEST_PUBLIC_KEY));
    EXPECT_EQ(good.exitCode, 0) << good.output.toStdString();
    for (const char *expected : {"client 3", "bin/app: 40000 bytes, published as bin/app._lzma2_",
                                 "patches:", "notes.txt: 7 bytes, published as it is",
                                 "signature qvx_client_linux_amd64.ini.sig: verified with"})
        EXPECT_TRUE(good.output.contains(expected)) << expected << "\n"
                                                    << good.output.toStdString();

    const QString otherKey = m_Dir.filePath(QStringLiteral("other"));
    ASSERT_EQ(runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                         {QStringLiteral("keygen"), otherKey + QStringLiteral(".der"),
                          otherKey + QStringLiteral(".pub.der")})
                  .exitCode,
              0);
    // A modern key, for a release signed with the legacy key alone.
    const Result wrongKey = show(otherKey + QStringLiteral(".pub.der"));
    EXPECT_EQ(wrongKey.exitCode, 1);
    EXPECT_TRUE(wrongKey.output.contains("ed25519: MISSING")) << wrongKey.output.toStdString();

    const QString patch = release + QStringLiteral("/client/") +
                          patchName(QStringLiteral("bin/app"), releaseFiles(1).app);
    QByteArray bytes = TestSandbox::readFile(patch);
    ASSERT_FALSE(bytes.isEmpty());
    // Flips one bit in the middle of a published patch and removes notes.txt; show must report
    // both and exit 1.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
    ASSERT_TRUE(TestSandbox::writeFile(patch, bytes));
    ASSERT_TRUE(QFile::remove(release + QStringLiteral("/client/notes.txt")));
    const Result broken = show(QString());
    EXPECT_EQ(broken.exitCode, 1);
    EXPECT_TRUE(broken.output.contains("WRONG " + patch.toUtf8())) << broken.output.toStdString();
    EXPECT_TRUE(broken.output.contains("MISSING")) << broken.output.toStdString();
    // A source tree is not a release folder, so show fails on it.
    EXPECT_EQ(runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                         {QStringLiteral("show"), m_Dir.filePath(QStringLiteral("tree1"))})
                  .exitCode,
              1);

    // A second build of version 3 without --replace is refused; the spoilt patch stays exactly as
    // it was.
    const Result again = buildRelease(channel);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.output.contains("exists")) << again.output.toStdString();
    EXPECT_EQ(TestSandbox::readFile(patch), bytes); // nothing of it was touched
    const QStringList replaceArgs{treeOf(3),
                                  channel,
                                  QStringLiteral("--key"),
                                  QStringLiteral(QVX_TEST_PRIVATE_KEY),
                                  QStringLiteral("--product"),
                                  QStringLiteral("client"),
                                  QStringLiteral("--version"),
                                  QStringLiteral("3"),
                                  QStringLiteral("--replace")};
    // --replace rebuilds the release, and show passes again with the good key.
    EXPECT_EQ(build(replaceArgs).exitCode, 0);
    EXPECT_EQ(show(QStringLiteral(QVX_TEST_PUBLIC_KEY)).exitCode, 0);

    // The version message names only releases that are there for both
    // products.
    const QString message = m_Dir.filePath(QStringLiteral("qvx-client-2"));
    const auto versions = [&](const char *channelArg) {
        return runProgram(QStringLiteral(QVX_RELEASE_TOOL),
                          {QStringLiteral("versions"), message, QStringLiteral("--releases"),
                           channel, QStringLiteral("--channel"), QLatin1String(channelArg)});
    };
    // A channel line of name, version and label. Version 3 has only the client's ini so far, so
    // the message is refused and not written.
    const Result withoutUpdater = versions("stable:3:3.0");
    EXPECT_EQ(withoutUpdater.exitCode, 1);
    EXPECT_TRUE(withoutUpdater.output.contains("update_linux_amd64.ini is missing"))
        << withoutUpdater.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(message));
    QStringList updaterArgs = replaceArgs;
    // Index 5 is the value of --product.
    updaterArgs[5] = QStringLiteral("updater");
    ASSERT_EQ(build(updaterArgs).exitCode, 0);
    EXPECT_EQ(versions("stable:3:3.0").exitCode, 0);
    // Version 4 was never built, so the beta line is refused.
    EXPECT_EQ(versions("beta:4:4.0").exitCode, 1);
}

// With a cache, a second build of the same trees packs and patches nothing
// again and writes the same release byte for byte; after one file changed,
// only its package and its patches are made. A damaged entry is made again.
TEST_F(BuildWithPrevious, CacheReusesWhatDidNotChangeByteForByte)
{
    const QString cache = m_Dir.filePath(QStringLiteral("cache"));
    const auto buildInto = [&](const QString &channel, bool useCache) {
        QStringList args{treeOf(3),
                         channel,
                         QStringLiteral("--key"),
                         QStringLiteral(QVX_TEST_PRIVATE_KEY),
                         QStringLiteral("--product"),
                         QStringLiteral("client"),
                         QStringLiteral("--version"),
                         QStringLiteral("3"),
                         QStringLiteral("--input"),
                         description(),
                         QStringLiteral("--previous"),
                         treeOf(1),
                         QStringLiteral("--previous"),
                         treeOf(2)};
        if (useCache)
            args << QStringLiteral("--cache") << cache;
        const Result result = build(args);
        EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
        QMap<QString, QByteArray> files = filesBelow(channel);
        // The signature is left out because its salt is random; everything else must match byte
        // for byte.
        files.remove(QStringLiteral("3/qvx_client_linux_amd64.ini.sig")); // a random salt
        return std::make_pair(result.output, files);
    };
    // Packages of bin/app, lib/libq.so and small.dat, and the patches of each
    // from releases 1 and 2 (small.dat's are made, then found too large).
    const auto first = buildInto(m_Dir.filePath(QStringLiteral("c1")), true);
    // 9 made: three packages plus two patches for each from releases 1 and 2.
    EXPECT_TRUE(first.first.contains("cache: 0 packages and patches reused, 9 made"))
        << first.first.toStdString();
    const auto second = buildInto(m_Dir.filePath(QStringLiteral("c2")), true);
    EXPECT_TRUE(second.first.contains("cache: 9 packages and patches reused, 0 made"))
        << second.first.toStdString();
    EXPECT_TRUE(first.second == second.second);
    EXPECT_GT(first.second.size(), 6);

    QByteArray app = releaseFiles(3).app;
    app.replace(20000, 6, "CHANGE");
    ASSERT_TRUE(put(treeOf(3) + QStringLiteral("/bin/app"), app));
    // A damaged entry is not used.
    QDirIterator entries(cache, {QStringLiteral("*-gzip-*")}, QDir::Files);
    ASSERT_TRUE(entries.hasNext());
    const QString damaged = entries.next();
    QByteArray bytes = TestSandbox::readFile(damaged);
    bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 1);
    ASSERT_TRUE(TestSandbox::writeFile(damaged, bytes));
    const auto changed = buildInto(m_Dir.filePath(QStringLiteral("c3")), true);
    // The changed app needs its package and two patches (3 made), the damaged entry is made again
    // (4 in all), and the other 5 come from the cache.
    EXPECT_TRUE(changed.first.contains("cache: 5 packages and patches reused, 4 made"))
        << changed.first.toStdString();
    const auto fresh = buildInto(m_Dir.filePath(QStringLiteral("c4")), false);
    EXPECT_FALSE(fresh.first.contains("cache:"));
    // The cached build must equal a build made without any cache.
    EXPECT_TRUE(changed.second == fresh.second);
}

// On a terminal the progress is one line written over (carriage return and
// erase to its end), files and bytes done of the total and the current file;
// for a log it is a plain line per finished file. The summary follows either
// way. The terminal is a real pseudo-terminal (util-linux's script).
class BuildProgressTest : public ::testing::TestWithParam<bool>
{
};

TEST_P(BuildProgressTest, ShowsProgressAsTheOutputAllowsAndTheSummary)
{
    const bool terminal = GetParam();
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    // 100000, 200000 and 300000 bytes: 600000 in all, shown as 0.6 MB.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(put(tree + QStringLiteral("/data/file%1").arg(i),
                        TestSandbox::randomBytes(100000 * i, quint32(i))));
    const QStringList args{QStringLiteral("build"),
                           tree,
                           dir.filePath(QStringLiteral("channel")),
                           QStringLiteral("--key"),
                           QStringLiteral(QVX_TEST_PRIVATE_KEY),
                           QStringLiteral("--product"),
                           QStringLiteral("client"),
                           QStringLiteral("--version"),
                           QStringLiteral("5"),
                           QStringLiteral("--jobs"),
                           QStringLiteral("1")};
    Result result;
    if (terminal) {
        QString command = QStringLiteral(QVX_RELEASE_TOOL);
        for (const QString &arg : args)
            command += QStringLiteral(" '") + arg + QLatin1Char('\'');
        // script runs the command on a pseudo-terminal, and its own typescript goes to /dev/null.
        // Each argument is wrapped in single quotes for the shell.
        result = runProgram(QStringLiteral("script"),
                            {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")});
    } else {
        result = runProgram(QStringLiteral(QVX_RELEASE_TOOL), args);
    }
    ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
    const QByteArray &out = result.output;
    // Carriage return, then erase to the end of the line, then the opening bracket of the progress
    // text.
    const QByteArray rewrite = "\r\033[K[";
    EXPECT_EQ(out.contains(rewrite + "0/3 files, 0.0 of 0.6 MB] data/file1"), terminal)
        << out.toStdString();
    // When file3 starts, file1 and file2 are done: 300000 bytes, 0.3 of 0.6 MB.
    EXPECT_EQ(out.contains(rewrite + "2/3 files, 0.3 of 0.6 MB] data/file3"), terminal);
    EXPECT_EQ(out.contains(rewrite + "3/3 files, 0.6 of 0.6 MB] data/file3"), terminal);
    for (const char *line : {"[1/3] data/file1\n", "[2/3] data/file2\n", "[3/3] data/file3\n"})
        EXPECT_EQ(out.contains(line), !terminal) << line << out.toStdString();
    // Log output contains no escape sequence at all.
    EXPECT_EQ(out.contains("\033["), terminal);
    const QByteArray summary = "3 files, 600000 bytes, published as ";
    EXPECT_TRUE(out.contains(summary)) << out.toStdString();
    // On the terminal, where both streams meet, the summary starts on a
    // line of its own after the progress line.
    const int at = out.indexOf(summary);
    if (terminal) {
        // The byte before the summary must be a newline, so the summary does not continue the
        // overwritten progress line.
        EXPECT_TRUE(at > 0 && out.at(at - 1) == '\n') << out.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Output, BuildProgressTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? "Terminal" : "Log";
                         });

// With a cache, a file that did not change since a build read it is not read
// again: its digest comes from the cache's index of file status. Whatever
// changes the bytes changes that status, even where the writer puts the
// modification time back: a file rewritten in place with its size kept, or
// replaced by another file (a new inode). A damaged index is not trusted.
TEST(BuildCommand, CacheNeverTakesAChangedFileForItsEarlierDigest)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QString cache = dir.filePath(QStringLiteral("cache"));
    const QString channel = dir.filePath(QStringLiteral("channel"));
    const QByteArray original = TestSandbox::randomBytes(30000, 7);
    ASSERT_TRUE(put(tree + QStringLiteral("/bin/inplace"), original));
    // 30001 bytes: the same content as inplace plus one byte.
    ASSERT_TRUE(put(tree + QStringLiteral("/bin/renamed"), original + "r"));
    ASSERT_TRUE(put(tree + QStringLiteral("/data/same"), TestSandbox::randomBytes(20000, 8)));
    int version = 0;
    const auto buildAndRead = [&](QString *ini) {
        const Result result = build(
            {tree, channel, QStringLiteral("--key"), QStringLiteral(QVX_TEST_PRIVATE_KEY),
             QStringLiteral("--product"), QStringLiteral("client"), QStringLiteral("--version"),
             QString::number(++version), QStringLiteral("--cache"), cache});
        EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
        *ini = QString::fromUtf8(TestSandbox::readFile(
            channel + QStringLiteral("/%1/qvx_client_linux_amd64.ini").arg(version)));
        return QString::fromUtf8(result.output);
    };
    const auto statesContentOf = [](const QString &ini, const QString &path,
                                    const QByteArray &bytes) {
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
        return ini.contains(
            QStringLiteral("::%1::%2::%3\n").arg(digest).arg(bytes.size()).arg(path));
    };
    // Files written within the last two seconds are hashed at every build:
    // their time stamps could still be those of a later write.
    QString ini;
    // The first two builds see files written within two seconds and hash them. After the sleep,
    // the third build takes all three digests from the index.
    EXPECT_TRUE(buildAndRead(&ini).contains(QStringLiteral("0 files known unread")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_TRUE(buildAndRead(&ini).contains(QStringLiteral("0 files known unread")));
    EXPECT_TRUE(buildAndRead(&ini).contains(QStringLiteral("3 files known unread")));

    // Same length as the original, so the file's size does not change.
    const QByteArray rewritten = QByteArray(original).replace(15000, 7, "CHANGED");
    const QByteArray inplacePath = (tree + QStringLiteral("/bin/inplace")).toLocal8Bit();
    const QByteArray renamedPath = (tree + QStringLiteral("/bin/renamed")).toLocal8Bit();
    struct stat before[2];
    ASSERT_EQ(::stat(inplacePath.constData(), &before[0]), 0);
    ASSERT_EQ(::stat(renamedPath.constData(), &before[1]), 0);
    const int fd = ::open(inplacePath.constData(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Writes 7 bytes at offset 15000 in place, keeping the size and the inode.
    ASSERT_EQ(::pwrite(fd, "CHANGED", 7, 15000), 7);
    ::close(fd);
    const QByteArray replacement = rewritten + "r";
    // Written beside the tree, then renamed over the file: new content under a new inode.
    ASSERT_TRUE(put(dir.filePath(QStringLiteral("aside")), replacement));
    ASSERT_EQ(::rename(dir.filePath(QStringLiteral("aside")).toLocal8Bit().constData(),
                       renamedPath.constData()),
              0);
    // Puts back the access and modification times taken before the changes, so size and mtime
    // alone would look unchanged.
    for (int i = 0; i < 2; ++i) {
        const timespec times[2] = {before[i].st_atim, before[i].st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, i == 0 ? inplacePath.constData() : renamedPath.constData(),
                              times, 0),
                  0);
    }
    // Only data/same is taken unread; both changed files are hashed again and the ini states their
    // new digests.
    EXPECT_TRUE(buildAndRead(&ini).contains(QStringLiteral("1 files known unread")));
    EXPECT_TRUE(statesContentOf(ini, QStringLiteral("bin/inplace"), rewritten))
        << ini.toStdString();
    EXPECT_TRUE(statesContentOf(ini, QStringLiteral("bin/renamed"), replacement))
        << ini.toStdString();

    QByteArray index = TestSandbox::readFile(cache + QStringLiteral("/digests"));
    ASSERT_FALSE(index.isEmpty());
    const int line = index.indexOf('\n') + 1;
    // Changes the first character after the first newline between 'a' and 'b'.
    index[line] = index[line] == 'a' ? 'b' : 'a'; // the first digest
    ASSERT_TRUE(TestSandbox::writeFile(cache + QStringLiteral("/digests"), index));
    const QString output = buildAndRead(&ini);
    // With the index rejected, every file is hashed, and the ini still states the current content.
    EXPECT_TRUE(output.contains(QStringLiteral("does not check; every file is hashed")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("0 files known unread")));
    EXPECT_TRUE(statesContentOf(ini, QStringLiteral("bin/inplace"), rewritten));
    EXPECT_TRUE(statesContentOf(ini, QStringLiteral("data/same"),
                                TestSandbox::readFile(tree + QStringLiteral("/data/same"))));
}

// Two shards and a merge make the release one build makes; each shard packs
// about half the bytes.
TEST_F(BuildWithPrevious, ShardsMergedEqualOneBuild)
{
    // 30 noise files of 1000 to 19000 bytes in four folders; every third one changes six bytes at
    // offset 100.
    for (int i = 0; i < 30; ++i) {
        const QString name = QStringLiteral("data/d%1/file%2").arg(i % 4).arg(i);
        const QByteArray noise = TestSandbox::randomBytes(1000 + 3000 * (i % 7), i);
        ASSERT_TRUE(put(treeOf(2) + QLatin1Char('/') + name, noise));
        ASSERT_TRUE(put(treeOf(3) + QLatin1Char('/') + name,
                        i % 3 == 0 ? QByteArray(noise).replace(100, 6, "CHANGE") : noise));
    }
    // Present only in tree 2, so the merged release must get a delete line for it.
    ASSERT_TRUE(put(treeOf(2) + QStringLiteral("/gone.txt"), "dropped in 3"));
    const auto run = [&](const QString &channel, const QStringList &extra) {
        Result result =
            build(QStringList{treeOf(3), channel, QStringLiteral("--key"),
                              QStringLiteral(QVX_TEST_PRIVATE_KEY), QStringLiteral("--product"),
                              QStringLiteral("client"), QStringLiteral("--version"),
                              QStringLiteral("3"), QStringLiteral("--input"), description(),
                              QStringLiteral("--previous"), treeOf(2)} +
                  extra);
        EXPECT_EQ(result.exitCode, 0) << result.output.toStdString();
        return result;
    };
    const QString single = m_Dir.filePath(QStringLiteral("single"));
    run(single, {});
    const QString one = m_Dir.filePath(QStringLiteral("one"));
    const QString two = m_Dir.filePath(QStringLiteral("two"));
    QList<qint64> bytes;
    for (const QString &shard : {QStringLiteral("1/2"), QStringLiteral("2/2")}) {
        const Result result =
            run(shard.startsWith(QLatin1Char('1')) ? one : two, {QStringLiteral("--shard"), shard});
        // Captures the byte count from each shard's summary line.
        const QRegularExpression summary(QStringLiteral("shard \\d/2: \\d+ files, (\\d+) bytes"));
        const QRegularExpressionMatch match = summary.match(QString::fromUtf8(result.output));
        ASSERT_TRUE(match.hasMatch()) << result.output.toStdString();
        bytes << match.captured(1).toLongLong();
    }
    // A shard alone writes no ini; the merge writes it.
    EXPECT_FALSE(QFileInfo::exists(one + QStringLiteral("/3/qvx_client_linux_amd64.ini")));
    // The two shards' byte counts differ by less than a tenth of their sum.
    EXPECT_LT(qAbs(bytes[0] - bytes[1]), (bytes[0] + bytes[1]) / 10);
    // The job runner's copy: shard 2's folder into shard 1's.
    const QMap<QString, QByteArray> second = filesBelow(two);
    for (auto it = second.cbegin(); it != second.cend(); ++it)
        ASSERT_TRUE(put(one + QLatin1Char('/') + it.key(), it.value()));
    // The merge runs on shard 1's folder, which now also holds shard 2's files.
    const Result merged = run(one, {QStringLiteral("--merge"), QStringLiteral("2")});
    EXPECT_TRUE(merged.output.contains("gone.txt")) << merged.output.toStdString();

    QMap<QString, QByteArray> expected = filesBelow(single), actual = filesBelow(one);
    const QString signature = QStringLiteral("3/qvx_client_linux_amd64.ini.sig");
    ASSERT_TRUE(actual.contains(signature));
    expected.remove(signature);
    actual.remove(signature);
    EXPECT_EQ(actual.keys(), expected.keys());
    EXPECT_TRUE(actual == expected);
    // A merge without all its parts makes nothing.
    const QString lonely = m_Dir.filePath(QStringLiteral("lonely"));
    // Only shard 1 of 2 is present here, so the merge has a part missing.
    run(lonely, {QStringLiteral("--shard"), QStringLiteral("1/2")});
    const Result incomplete =
        build({treeOf(3), lonely, QStringLiteral("--key"), QStringLiteral(QVX_TEST_PRIVATE_KEY),
               QStringLiteral("--product"), QStringLiteral("client"), QStringLiteral("--version"),
               QStringLiteral("3"), QStringLiteral("--input"), description(),
               QStringLiteral("--merge"), QStringLiteral("2")});
    // The incomplete merge fails with 1 and writes no ini.
    EXPECT_EQ(incomplete.exitCode, 1);
    EXPECT_FALSE(QFileInfo::exists(lonely + QStringLiteral("/3/qvx_client_linux_amd64.ini")));
}

} // namespace
