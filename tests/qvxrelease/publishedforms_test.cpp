// The read-back checks that stand between a published file and the release's
// signature: each must refuse every published form that does not give its
// file back, whatever the fault, and the gzip writer must agree with gzip.

#include "publishedforms.h"

#include "qvpatch/base/bytesink.h"
#include "qvpatch/gen/ensemblepatchwriter.h"
#include "qvpatch/gen/packagewriter.h"
#include "qvpatch/gen/windowedpatchwriter.h"
#include "testprocess.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Deterministic for a given seed, so each run builds the same bytes: every index divisible by 3
// gets a full random byte and the other two get one of 'a' to 'd'. For n = 4 that is random,
// letter, letter, random, which gives data that compresses partly but not fully.
Bytes noiseAndText(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = i % 3 ? uint8_t('a' + random() % 4) : uint8_t(random());
    return bytes;
}

// A file that cannot be opened reads back as empty, the same as an empty file.
Bytes readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

// Each fault changes only one of the two buffers: either the published bytes or the content the
// check is told to expect back.
struct Fault
{
    const char *name;
    std::function<void(Bytes *published, Bytes *content)> apply;
};

// What goes wrong between a writer and the disk: a cut, a flipped bit, bytes
// after the end, a content that is not the one written (the 32-bit
// truncation wrote a prefix of it).
std::vector<Fault> faults()
{
    // The three content faults need a non-empty content, and resize(size - 100) needs at least 100
    // bytes, so callers with small content must skip them.
    return {
        {"cut by one byte", [](Bytes *p, Bytes *) { p->pop_back(); }},
        {"cut in half", [](Bytes *p, Bytes *) { p->resize(p->size() / 2); }},
        {"bit flipped in the middle", [](Bytes *p, Bytes *) { (*p)[p->size() / 2] ^= 0x04; }},
        {"content one byte longer", [](Bytes *, Bytes *c) { c->push_back(0); }},
        {"content a prefix of the written", [](Bytes *, Bytes *c) { c->resize(c->size() - 100); }},
        {"content changed at its end", [](Bytes *, Bytes *c) { c->back() ^= 1; }},
    };
}

TEST(PublishedForms, GzipFilesAgreeWithGzipAndEveryFaultIsRefused)
{
    QTemporaryDir dir;
    // Several chunks of input and output, and an empty file.
    for (const std::size_t size : {std::size_t(0), std::size_t(3u << 20) + 11}) {
        SCOPED_TRACE(size);
        const Bytes content = noiseAndText(size, 3);
        const std::string path = dir.filePath(QStringLiteral("file.gz")).toStdString();
        std::string error;
        ASSERT_TRUE(writeGzipFile(content.data(), content.size(), path, &error)) << error;
        TestProcess::Options options;
        options.channels = TestProcess::Channels::Separate;
        // Decompressing with the system gzip and comparing to the content shows the writer's
        // output is standard gzip, not just readable by its own checker.
        const TestProcess::Result gunzip = TestProcess::run(
            QStringLiteral("gzip"), {QStringLiteral("-dc"), QString::fromStdString(path)}, options);
        ASSERT_TRUE(gunzip.succeeded()) << gunzip.errors.toStdString();
        EXPECT_EQ(Bytes(gunzip.output.begin(), gunzip.output.end()), content);

        const Bytes published = readAll(QString::fromStdString(path));
        EXPECT_TRUE(gzipGivesBack(published.data(), published.size(), content.data(),
                                  content.size(), &error))
            << error;
        // Each fault starts from fresh copies, so faults never stack on one another.
        for (const Fault &fault : faults()) {
            Bytes badPublished = published;
            Bytes badContent = content;
            // The name prefix "content" marks the faults that touch the content; below 200 bytes
            // they are skipped, which covers the empty file where back() and size - 100 cannot
            // apply.
            if (content.size() < 200 && std::string(fault.name).rfind("content", 0) == 0)
                continue;
            fault.apply(&badPublished, &badContent);
            // Clearing first means the error check below proves this call wrote a message, not an
            // earlier one.
            error.clear();
            EXPECT_FALSE(gzipGivesBack(badPublished.data(), badPublished.size(), badContent.data(),
                                       badContent.size(), &error))
                << fault.name;
            EXPECT_FALSE(error.empty()) << fault.name;
        }
        // A second member after the first is not what was published.
        Bytes twice = published;
        // The whole gzip stream appended to itself is still valid gzip for gzip -dc, which makes
        // it a case the checker must refuse on its own terms.
        twice.insert(twice.end(), published.begin(), published.end());
        EXPECT_FALSE(
            gzipGivesBack(twice.data(), twice.size(), content.data(), content.size(), &error));
    }
}

TEST(PublishedForms, PackagesAndPatchesThatDoNotGiveTheirFileBackAreRefused)
{
    const Bytes content = noiseAndText(300000, 5);
    qvpatch::ByteSink package;
    ASSERT_TRUE(qvpatch::writePlainPackage(content.data(), content.size(), &package));
    // Copied into a vector so the faults, which work on Bytes, can change it.
    const Bytes packageBytes(package.data(), package.data() + package.length());
    std::string error;
    EXPECT_TRUE(packageGivesBack(packageBytes.data(), packageBytes.size(), content.data(),
                                 content.size(), &error))
        << error;
    for (const Fault &fault : faults()) {
        Bytes badPackage = packageBytes;
        Bytes badContent = content;
        fault.apply(&badPackage, &badContent);
        error.clear();
        EXPECT_FALSE(packageGivesBack(badPackage.data(), badPackage.size(), badContent.data(),
                                      badContent.size(), &error))
            << fault.name;
        EXPECT_FALSE(error.empty()) << fault.name;
    }

    Bytes newer = content;
    // Flips the bytes at 1000, 51000, 101000, 151000, 201000 and 251000, six in all, so newer
    // keeps the same length and differs from content only there.
    for (std::size_t i = 1000; i < newer.size(); i += 50000)
        newer[i] ^= 0x5a;
    qvpatch::ByteSink ensemble;
    ASSERT_TRUE(qvpatch::writeEnsemblePatch(content.data(), content.size(), newer.data(),
                                            newer.size(), &ensemble));
    qvpatch::ByteSink windowed;
    qvpatch::WindowedPatchOptions windowOptions;
    // With a 65536-byte window the 300000-byte content spans more than one window.
    windowOptions.windowSize = 65536;
    ASSERT_TRUE(qvpatch::writeWindowedPatch(content.data(), content.size(), newer.data(),
                                            newer.size(), &windowed, windowOptions));
    // Both patch forms go through the same check, which is given the old content, the patch and
    // the new content it must produce.
    for (const qvpatch::ByteSink *patch : {&ensemble, &windowed}) {
        const Bytes patchBytes(patch->data(), patch->data() + patch->length());
        EXPECT_TRUE(patchGivesBack(content.data(), content.size(), patchBytes.data(),
                                   patchBytes.size(), newer.data(), newer.size(), &error))
            << error;
        for (const Fault &fault : faults()) {
            Bytes badPatch = patchBytes;
            Bytes badNewer = newer;
            // Here the content faults change the expected new file, so the patch is sound but is
            // checked against the wrong result.
            fault.apply(&badPatch, &badNewer);
            error.clear();
            EXPECT_FALSE(patchGivesBack(content.data(), content.size(), badPatch.data(),
                                        badPatch.size(), badNewer.data(), badNewer.size(), &error))
                << fault.name;
            EXPECT_FALSE(error.empty()) << fault.name;
        }
    }
}

} // namespace
