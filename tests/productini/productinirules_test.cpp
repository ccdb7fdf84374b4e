#include "productini/productinirules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

struct NameCase
{
    std::string name;
    bool contained; // the planner's rule for names read from a manifest
    bool plain;     // the release tool's rule for names it writes
};

TEST(ProductIniRulesTest, ContainedPathsAndPlainNames)
{
    const NameCase cases[] = {
        {"client/bin/app", true, true},
        {"a..b/c.d", true, true},
        {"dir/", true, true},
        {"x_+-@~.txt", true, true},
        {"", false, false},
        {"/etc/passwd", false, false},
        {"..", false, true},
        {"../up", false, true},
        {"a/../../up", false, true},
        {"a/..", false, true},
        {"with space", true, false},
        {"percent%20", true, false},
        {"semi;colon", true, false},
        {"back\\slash", true, false},
        {"caf\xc3\xa9", true, false},
        {std::string("nul\0byte", 8), true, false},
    };
    for (const NameCase &c : cases) {
        EXPECT_EQ(ProductIniRules::isContainedPath(c.name), c.contained) << c.name;
        EXPECT_EQ(ProductIniRules::isPlainName(c.name), c.plain) << c.name;
    }
}

TEST(ProductIniRulesTest, FileSectionNames)
{
    for (const char *name : {"client", "updater", "data-1.2"})
        EXPECT_TRUE(ProductIniRules::isFileSectionName(name)) << name;
    for (const char *name : {"", "delete", "preinstall", "postinstall", "General", "a/b", "a b"})
        EXPECT_FALSE(ProductIniRules::isFileSectionName(name)) << name;
}

TEST(ProductIniRulesTest, FlavoursNameTheirProductIniAndReleaseLine)
{
    EXPECT_STREQ(ProductIniRules::productIniNameOf("client"), "qvx_client_linux_amd64.ini");
    EXPECT_STREQ(ProductIniRules::productIniNameOf("updater"), "update_linux_amd64.ini");
    for (const char *other : {"", "Client", "update", "client "})
        EXPECT_EQ(ProductIniRules::productIniNameOf(other), nullptr) << other;
    EXPECT_EQ(ProductIniRules::releaseLine("updater", 1002), "; quorvex release: updater 1002\n");
}

// The fourth field of a patch line: the old size alone (every release of
// the first format), or with "+f" and the patch's format; 0 for a format
// that cannot be read, which the planner treats as unknown.
TEST(ProductIniRulesTest, PatchFormatOfTheFourthField)
{
    const std::pair<const char *, unsigned> cases[] = {
        {"4730136", 1},    {"", 1},      {"size", 1},       {"4730136+f1", 1},
        {"4730136+f2", 2}, {"+f2", 2},   {"1+f9999", 9999}, {"1+f10000", 0},
        {"1+f", 0},        {"1+f2x", 0}, {"1+f-2", 0},      {"1+f 2", 0},
    };
    for (const auto &[field, format] : cases)
        EXPECT_EQ(ProductIniRules::patchFormatOfField(field), format) << field;
}

} // namespace
