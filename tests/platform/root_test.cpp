/*
 * Tests how absolute appliance paths are mapped under the VELQ_ROOT simulation root and how the
 * file wrappers keep changes inside it. MapPath puts the normalised root from Root() in front of
 * absolute paths, and leaves alone relative paths, paths already under the root, and every path
 * when there is no root. Applying MapPath a second time must change nothing. NormalisePath
 * resolves dots and doubled slashes by text alone. The wrappers refuse writes that resolve outside
 * the root and report them in the root's var/log/messages, while reads outside remain allowed.
 */
#include "platform/root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace velq::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;

struct MapCase {
    const char* name;
    const char* root;
    const char* path;
    const char* expected;  // "$R" stands for the normalised root
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

// Replaces only the first "$R". With root /tmp/sim, "$R/etc/x" becomes "/tmp/sim/etc/x"; a pattern
// without "$R" comes back unchanged.
std::string Expand(const char* pattern, const std::string& root) {
    std::string out = pattern;
    size_t at = out.find("$R");
    if (at != std::string::npos) out.replace(at, 2, root);
    return out;
}

class MapPathTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapPathTest, MapsAbsolutePathsOnce) {
    const MapCase& c = GetParam();
    ScopedEnv root("VELQ_ROOT", c.root);
    // The expectation is built from Root() itself, so the DotDotInRoot case needs no assumption
    // about how the root is spelled once normalised.
    std::string normalised = Root();
    std::string mapped = MapPath(c.path);
    EXPECT_EQ(mapped, Expand(c.expected, normalised));
    // Mapping an already mapped path must change nothing, which is why paths already under the
    // root are left as they are.
    EXPECT_EQ(MapPath(mapped), mapped) << "mapping must be idempotent";
}

// SiblingPrefix shows the root must match up to a slash: /tmp/simx/a is not under /tmp/sim, so the
// root is put in front of it. A root that is empty or "/" maps nothing, and relative paths are
// never mapped.
INSTANTIATE_TEST_SUITE_P(
    Cases, MapPathTest,
    ::testing::ValuesIn(std::vector<MapCase>{
        {.name = "NoRoot", .root = "", .path = "/etc/velqinfo.conf", .expected = "/etc/velqinfo.conf"},
        {.name = "SlashMeansNone", .root = "/", .path = "/etc/x", .expected = "/etc/x"},
        {.name = "Absolute", .root = "/tmp/sim", .path = "/etc/x", .expected = "/tmp/sim/etc/x"},
        {.name = "TrailingSlashes", .root = "/tmp//sim/", .path = "/dev/mtd7", .expected = "/tmp/sim/dev/mtd7"},
        {.name = "AlreadyUnder",
         .root = "/tmp/sim",
         .path = "/tmp/sim/volume1/upd@te",
         .expected = "/tmp/sim/volume1/upd@te"},
        {.name = "RootItself", .root = "/tmp/sim", .path = "/tmp/sim", .expected = "/tmp/sim"},
        {.name = "SiblingPrefix", .root = "/tmp/sim", .path = "/tmp/simx/a", .expected = "/tmp/sim/tmp/simx/a"},
        {.name = "Relative", .root = "/tmp/sim", .path = "VERSION", .expected = "VERSION"},
        {.name = "DotDotInRoot", .root = "/tmp/a/../sim", .path = "/etc/x", .expected = "$R/etc/x"},
    }),
    [](const auto& info) { return info.param.name; });

// Resolution works on text only: ".." above "/" stays at "/", and a trailing slash is dropped.
TEST(NormalisePathTest, ResolvesDotsLexically) {
    EXPECT_EQ(NormalisePath("/a/./b/../c//d/"), "/a/c/d");
    EXPECT_EQ(NormalisePath("/../.."), "/");
    EXPECT_EQ(NormalisePath("/"), "/");
}

TEST(ConfinementTest, RefusesChangesOutsideTheRoot) {
    TempDir root;
    TempDir outside;
    ScopedEnv env("VELQ_ROOT", root.Path());
    std::string victim = outside.File("victim");
    test::WriteFile(victim, "keep");

    // ".." that climbs out of the root after mapping.
    std::string outsideName = outside.Path().substr(outside.Path().rfind('/') + 1);
    // Spells the root, then climbs out by ".." to the other temporary folder by its last name.
    // This reaches the victim when both temporary folders share a parent.
    std::string escape = root.Path() + "/../" + outsideName + "/victim";
    for (const std::string& path : {escape}) {
        errno = 0;
        // Only Unlink's errno is checked, for EPERM; the other wrappers need only fail.
        EXPECT_EQ(Unlink(path.c_str()), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(Open(path.c_str(), O_WRONLY | O_TRUNC), -1);
        EXPECT_EQ(Fopen(path.c_str(), "w"), nullptr);
        EXPECT_EQ(Chmod(path.c_str(), 0600), -1);
        EXPECT_EQ(Rename(path.c_str(), (root.Path() + "/stolen").c_str()), -1);
        EXPECT_EQ(Link(path.c_str(), (root.Path() + "/stolen").c_str()), -1);
    }
    EXPECT_EQ(test::ReadFile(victim), "keep");

    // Reading outside is harmless and allowed.
    Fd fd(Open(escape.c_str(), O_RDONLY));
    EXPECT_TRUE(fd);

    // The refusals were reported in the simulated appliance's log.
    std::string log = test::ReadFile(root.Path() + "/var/log/messages");
    EXPECT_NE(log.find("refused unlink outside the simulation root"), std::string::npos) << log;
    EXPECT_NE(log.find("refused open"), std::string::npos);
}

// Both arguments of Link and Rename are mapped, so every file these calls make lands under
// root.File.
TEST(ConfinementTest, AppliancePathsLandInsideTheRoot) {
    TempDir root;
    ScopedEnv env("VELQ_ROOT", root.Path());
    ASSERT_EQ(Mkdir("/etc", 0755), 0);
    FILE* fp = Fopen("/etc/velqinfo.conf", "w");
    ASSERT_NE(fp, nullptr);
    std::fputs("a=1\n", fp);
    std::fclose(fp);
    EXPECT_EQ(test::ReadFile(root.File("etc/velqinfo.conf")), "a=1\n");
    EXPECT_EQ(Link("/etc/velqinfo.conf", "/etc/second"), 0);
    EXPECT_EQ(test::ReadFile(root.File("etc/second")), "a=1\n");
    EXPECT_EQ(Rename("/etc/velqinfo.conf", "/etc/moved"), 0);
    EXPECT_TRUE(test::Exists(root.File("etc/moved")));
    EXPECT_EQ(Unlink("/etc/moved"), 0);
}

}  // namespace
}  // namespace velq::platform
