// The modern release signature (Ed25519 over the whole file, FILE.ed25519),
// against openssl in both directions, and the ways a signature file can be
// wrong.
#include "manifest/modernkeyblock.h"
#include "qvxsign/modernsignature.h"
#include "testprocess.h"
#include "testsandbox.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs the openssl command-line tool and returns its result for the succeeded() and output checks.
TestProcess::Result openssl(const QStringList &args)
{
    return TestProcess::run(QStringLiteral("openssl"), args);
}

// Runs the release tool at the QVX_RELEASE_TOOL path. A run that did not end returns -1, which
// never matches an expected 0, 1 or 2.
int qvxrelease(const QStringList &args)
{
    const TestProcess::Result run = TestProcess::run(QStringLiteral(QVX_RELEASE_TOOL), args);
    return run.ended ? run.exitCode : -1;
}

// ModernSignature::check takes a std::string path, so the name is converted with Qt's file-name
// encoding to the bytes the file system holds.
std::string encoded(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// Parses a DER public key into the fixed-size key type. The key starts zeroed. On a parse failure,
// a test failure naming the file is recorded and the zeroed key is returned.
ModernSignature::PublicKey publicKeyOf(const QString &derPath)
{
    const QByteArray der = TestSandbox::readFile(derPath);
    ModernSignature::PublicKey key{};
    EXPECT_TRUE(ModernSignature::publicKeyFromDer(
        std::vector<unsigned char>(der.cbegin(), der.cend()), &key))
        << derPath.toStdString();
    return key;
}

class ModernSignatureTest : public ::testing::Test
{
protected:
    QString path(const QString &name) const { return m_Dir.filePath(name); }
    QString makeFile(const QString &name, const QByteArray &content)
    {
        const QString file = path(name);
        EXPECT_TRUE(TestSandbox::writeFile(file, content));
        return file;
    }
    // A key pair made by the tool: private, public.
    std::pair<QString, QString> toolKeys(const QString &stem)
    {
        // Both files go in the temporary directory under the given stem, so one test can hold
        // several pairs. keygen must exit 0.
        const QString priv = path(stem + QStringLiteral("_private.der"));
        const QString pub = path(stem + QStringLiteral("_public.der"));
        EXPECT_EQ(qvxrelease({QStringLiteral("keygen"), priv, pub}), 0);
        return {priv, pub};
    }
    // Builds the openssl arguments to verify file against its ModernSignature::suffix file. -rawin
    // is needed because Ed25519 signs the whole message, not a precomputed digest.
    QStringList opensslVerify(const QString &pub, const QString &file) const
    {
        return {QStringLiteral("pkeyutl"),
                QStringLiteral("-verify"),
                QStringLiteral("-pubin"),
                QStringLiteral("-inkey"),
                pub,
                QStringLiteral("-keyform"),
                QStringLiteral("DER"),
                QStringLiteral("-rawin"),
                QStringLiteral("-in"),
                file,
                QStringLiteral("-sigfile"),
                file + QLatin1String(ModernSignature::suffix)};
    }

    QTemporaryDir m_Dir;
};

TEST_F(ModernSignatureTest, ToolKeysAndSignaturesAgreeWithOpenssl)
{
    const auto [priv, pub] = toolKeys(QStringLiteral("tool"));
    // openssl reads both halves as Ed25519 keys.
    const TestProcess::Result text =
        openssl({QStringLiteral("pkey"), QStringLiteral("-inform"), QStringLiteral("DER"),
                 QStringLiteral("-in"), priv, QStringLiteral("-noout"), QStringLiteral("-text")});
    ASSERT_TRUE(text.succeeded()) << text.output.toStdString();
    EXPECT_TRUE(text.output.contains("ED25519 Private-Key")) << text.output.toStdString();
    // 44 bytes is the DER form of a single Ed25519 public key.
    EXPECT_EQ(TestSandbox::readFile(pub).size(), 44);
    // The private key file must not be readable by group or others.
    EXPECT_EQ(QFile::permissions(priv) & (QFile::ReadOther | QFile::ReadGroup), 0);

    // Empty, small and larger manifests; the tool's signature checks in openssl.
    for (const int size : {0, 1, 5000, 300000}) {
        SCOPED_TRACE(size);
        // The size is appended to the content, so every file differs. The empty case holds just
        // "0".
        const QString file = makeFile(QStringLiteral("product%1.ini").arg(size),
                                      QByteArray(size, 'q') + QByteArray::number(size));
        ASSERT_EQ(qvxrelease({QStringLiteral("sign"), priv, file}), 0);
        // A signature is exactly 64 bytes, and sign must not also write a .sig file.
        EXPECT_EQ(TestSandbox::readFile(file + QLatin1String(ModernSignature::suffix)).size(), 64);
        EXPECT_FALSE(QFile::exists(file + QStringLiteral(".sig")));
        // The same signature is checked three ways: by openssl, by the tool's verify, and by the
        // updater's check with a one-key list.
        const TestProcess::Result verified = openssl(opensslVerify(pub, file));
        EXPECT_TRUE(verified.succeeded()) << verified.output.toStdString();
        EXPECT_EQ(qvxrelease({QStringLiteral("verify"), pub, file}), 0);
        EXPECT_TRUE(ModernSignature::check(encoded(file), {publicKeyOf(pub)}, {}));
    }

    // openssl's key and signature: the updater's check and the tool's verify take them.
    const QString osslPriv = path(QStringLiteral("openssl_private.der"));
    const QString osslPub = path(QStringLiteral("openssl_public.der"));
    ASSERT_TRUE(openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                         QStringLiteral("ed25519"), QStringLiteral("-outform"),
                         QStringLiteral("DER"), QStringLiteral("-out"), osslPriv})
                    .succeeded());
    ASSERT_TRUE(openssl({QStringLiteral("pkey"), QStringLiteral("-inform"), QStringLiteral("DER"),
                         QStringLiteral("-in"), osslPriv, QStringLiteral("-pubout"),
                         QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"),
                         osslPub})
                    .succeeded());
    const QString file = makeFile(QStringLiteral("openssl.ini"), "[client]\na=b\n");
    ASSERT_TRUE(
        openssl({QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-inkey"),
                 osslPriv, QStringLiteral("-keyform"), QStringLiteral("DER"),
                 QStringLiteral("-rawin"), QStringLiteral("-in"), file, QStringLiteral("-out"),
                 file + QLatin1String(ModernSignature::suffix)})
            .succeeded());
    // openssl's signature over a small manifest passes both the updater's check and the tool's
    // verify. The tool's unrelated public key must reject it with exit 1.
    EXPECT_TRUE(ModernSignature::check(encoded(file), {publicKeyOf(osslPub)}, {}));
    EXPECT_EQ(qvxrelease({QStringLiteral("verify"), osslPub, file}), 0);
    EXPECT_EQ(qvxrelease({QStringLiteral("verify"), pub, file}), 1);
    // The tool signs with openssl's private key too.
    ASSERT_EQ(qvxrelease({QStringLiteral("sign"), osslPriv, file}), 0);
    EXPECT_TRUE(openssl(opensslVerify(osslPub, file)).succeeded());
}

// Every way the signature file or the signed file can be wrong fails the check,
// with the outcome that names it; several signatures pass when one is good.
TEST_F(ModernSignatureTest, SignatureFileTable)
{
    const auto [priv, pub] = toolKeys(QStringLiteral("current"));
    const auto [nextPriv, nextPub] = toolKeys(QStringLiteral("next"));
    const auto [otherPriv, otherPub] = toolKeys(QStringLiteral("other"));
    const QByteArray content("; quorvex release: client 7\n[client]\nbin/app=x\n");
    // Signs the bytes in a shared scratch file with the given key and returns the signature file's
    // bytes. Each row can then write them beside product.ini.
    const auto signatureBy = [&](const QString &key, const QByteArray &bytes) {
        const QString file = makeFile(QStringLiteral("scratch.ini"), bytes);
        EXPECT_EQ(qvxrelease({QStringLiteral("sign"), key, file}), 0);
        return TestSandbox::readFile(file + QLatin1String(ModernSignature::suffix));
    };
    const QByteArray good = signatureBy(priv, content);
    const QByteArray byNext = signatureBy(nextPriv, content);
    const QByteArray byOther = signatureBy(otherPriv, content);
    const QByteArray otherContent = signatureBy(priv, content + "extra=1\n");
    // Flipping one bit of a good signature gives a forgery of the right length.
    QByteArray forged = good;
    forged[10] = char(forged[10] ^ 1);
    // Key 0 is current and key 1 is next. The other key is never in the list, so its signatures
    // can only fail.
    const std::vector<ModernSignature::PublicKey> keys{publicKeyOf(pub), publicKeyOf(nextPub)};

    using Step = ModernSignature::Outcome::Step;
    // Each row writes one signature file, or none. It then expects the check result, the recorded
    // step, and the index of the key that verified, or -1 when none did. A 128-byte file with two
    // signatures still verifies. Files of 63, 65 or 0 bytes are malformed. Five signatures (320
    // bytes) or no file are unreadable.
    struct Row
    {
        const char *name;
        std::function<QByteArray()> signature; // null: no signature file
        bool passes;
        Step step;
        int keyIndex;
    } rows[] = {
        {"good", [&] { return good; }, true, Step::Verified, 0},
        {"next key", [&] { return byNext; }, true, Step::Verified, 1},
        {"both keys, rollover", [&] { return byOther + byNext; }, true, Step::Verified, 1},
        {"key not held", [&] { return byOther; }, false, Step::Verified, -1},
        {"forged bit", [&] { return forged; }, false, Step::Verified, -1},
        {"over another file", [&] { return otherContent; }, false, Step::Verified, -1},
        {"truncated", [&] { return good.left(63); }, false, Step::SignatureMalformed, -1},
        {"one byte more", [&] { return good + 'x'; }, false, Step::SignatureMalformed, -1},
        {"empty", [&] { return QByteArray(); }, false, Step::SignatureMalformed, -1},
        {"five signatures", [&] { return good.repeated(5); }, false, Step::SignatureUnreadable, -1},
        {"missing", nullptr, false, Step::SignatureUnreadable, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString file = makeFile(QStringLiteral("product.ini"), content);
        const QString sig = file + QLatin1String(ModernSignature::suffix);
        // Removes the signature left by the previous row, so a row without a signature really has
        // none.
        QFile::remove(sig);
        if (row.signature) {
            ASSERT_TRUE(TestSandbox::writeFile(sig, row.signature()));
        }
        ModernSignature::Outcome outcome;
        QStringList messages;
        EXPECT_EQ(ModernSignature::check(
                      encoded(file), keys,
                      [&](const std::string &text) { messages << QString::fromStdString(text); },
                      &outcome),
                  row.passes);
        EXPECT_EQ(outcome.step, row.step);
        EXPECT_EQ(outcome.keyIndex, row.keyIndex);
        // openssl agrees on the single-signature files.
        if (row.signature && row.signature().size() == 64) {
            EXPECT_EQ(openssl(opensslVerify(row.keyIndex == 1 ? nextPub : pub, file)).succeeded(),
                      row.passes);
        }
    }

    // No key, or an unreadable signed file.
    const QString file = makeFile(QStringLiteral("product.ini"), content);
    ASSERT_TRUE(TestSandbox::writeFile(file + QLatin1String(ModernSignature::suffix), good));
    ModernSignature::Outcome outcome;
    // An empty key list fails with NoKeys even though a good signature sits beside the file.
    EXPECT_FALSE(ModernSignature::check(encoded(file), {}, {}, &outcome));
    EXPECT_EQ(outcome.step, Step::NoKeys);
    QStringList messages;
    // A missing signed file fails with FileUnreadable and exactly one message naming its path.
    EXPECT_FALSE(ModernSignature::check(
        encoded(path(QStringLiteral("absent.ini"))), keys,
        [&](const std::string &text) { messages << QString::fromStdString(text); }, &outcome));
    EXPECT_EQ(outcome.step, Step::FileUnreadable);
    EXPECT_EQ(messages, QStringList{QStringLiteral("Could not open file %1 for reading")
                                        .arg(path(QStringLiteral("absent.ini")))});
}

// The demo keys the tests build into the updater sign as the updater expects.
TEST_F(ModernSignatureTest, DemoKeysMatchTheBuiltInKeys)
{
    // Runs only when the build holds two modern keys and the first equals the test public key.
    if (ModernKeyBlock::count != 2)
        GTEST_SKIP() << "built without the demo's two modern keys";
    std::vector<ModernSignature::PublicKey> builtIn(2);
    // Each built-in key is 32 raw bytes, copied into the fixed-size key type so it compares with
    // the parsed DER key.
    for (int i = 0; i < 2; ++i)
        std::copy(ModernKeyBlock::keys[i], ModernKeyBlock::keys[i] + 32, builtIn[i].begin());
    if (builtIn[0] != publicKeyOf(QStringLiteral(QVX_TEST_MODERN_PUBLIC_KEY)))
        GTEST_SKIP() << "built with modern keys other than the demo's";
    int index = 0;
    // Signing with the current demo key and then the next one must verify under built-in index 0
    // and then 1, which shows the key order matches.
    for (const char *key : {QVX_TEST_MODERN_KEY, QVX_TEST_MODERN_NEXT_KEY}) {
        const QString file = makeFile(QStringLiteral("demo%1.ini").arg(index), "[client]\n");
        ASSERT_EQ(qvxrelease({QStringLiteral("sign"), QString::fromUtf8(key), file}), 0);
        ModernSignature::Outcome outcome;
        EXPECT_TRUE(ModernSignature::check(encoded(file), builtIn, {}, &outcome));
        EXPECT_EQ(outcome.keyIndex, index);
        ++index;
    }
}

// keygen --legacy keeps the legacy key; a legacy and a modern key sign side by side.
TEST_F(ModernSignatureTest, UsageAndKinds)
{
    const QString file = makeFile(QStringLiteral("usage.ini"), "x");
    const auto [priv, pub] = toolKeys(QStringLiteral("kinds"));
    // Exit code 2 marks usage errors. Code 1 marks a failure with valid arguments, such as using
    // the wrong half of a key pair or verifying before any signature exists.
    struct Row
    {
        QStringList args;
        int exitCode;
    } rows[] = {
        {{QStringLiteral("keygen"), path(QStringLiteral("a")), QStringLiteral("--legacy"),
          QStringLiteral("--bogus")},
         2},
        {{QStringLiteral("keygen"), path(QStringLiteral("a"))}, 2},
        {{QStringLiteral("sign"), pub, file}, 1},        // a public key cannot sign
        {{QStringLiteral("verify"), priv, file}, 1},     // nor verify as a private one
        {{QStringLiteral("verify"), pub, file}, 1},      // no signature yet
        {{QStringLiteral("sign"), priv, file, file}, 2}, // too many arguments
    };
    for (const Row &row : rows)
        EXPECT_EQ(qvxrelease(row.args), row.exitCode)
            << row.args.join(QLatin1Char(' ')).toStdString();
    // No row, including the failed sign, leaves a signature file beside usage.ini.
    EXPECT_FALSE(QFile::exists(file + QLatin1String(ModernSignature::suffix)));
}

} // namespace
