// The system's user and group database: the host's name service on the
// appliance, the simulated appliance's own files under a root.
#include "platform/accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace velq::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

class SimulatedAccountsTest : public ::testing::Test {
protected:
    SimulatedAccountsTest() : root_("VELQ_ROOT", dir_.Path()) {
        ::mkdir(dir_.File("etc").c_str(), 0755);
        // Ids the host does not have for these names, and a long member
        // line that needs more than the first buffer.
        WriteFile(dir_.File("etc/passwd"),
                  "root:x:4242:4243:root:/root:/bin/sh\n"
                  "ftp:x:21:21::/:/bin/csh\n"
                  "Ftp:x:22:21::/:/bin/csh\n");
        WriteFile(dir_.File("etc/group"),
                  "root:x:4243:\n"
                  "ftp:x:21:nobody," +
                      std::string(5000, 'm') +
                      ",nobody\n"
                      "users:x:100:\n");
    }
    TempDir dir_;
    ScopedEnv root_;
};

TEST_F(SimulatedAccountsTest, UsersComeFromTheRootsPasswdByExactName) {
    std::optional<SystemUser> root = SystemUserByName("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->uid, 4242u);
    EXPECT_EQ(root->gid, 4243u);
    EXPECT_EQ(root->home, "/root");
    ASSERT_TRUE(SystemUserByName("Ftp"));
    EXPECT_EQ(SystemUserByName("Ftp")->uid, 22u);
    EXPECT_FALSE(SystemUserByName("FTP"));
    // Present on every host, absent from the appliance.
    EXPECT_FALSE(SystemUserByName("daemon"));
}

TEST_F(SimulatedAccountsTest, UserByIdIsTheFirstEntryWithIt) {
    ASSERT_TRUE(SystemUserById(21));
    EXPECT_EQ(SystemUserById(21)->name, "ftp");
    EXPECT_FALSE(SystemUserById(0));
}

TEST_F(SimulatedAccountsTest, GroupsComeFromTheRootsGroupFile) {
    ASSERT_TRUE(SystemGroupByName("ftp"));
    EXPECT_EQ(SystemGroupByName("ftp")->gid, 21u);
    ASSERT_TRUE(SystemGroupByName("users"));  // after the long line
    EXPECT_EQ(SystemGroupByName("users")->gid, 100u);
    EXPECT_FALSE(SystemGroupByName("daemon"));
}

TEST_F(SimulatedAccountsTest, MissingFilesMeanNoEntries) {
    std::remove(dir_.File("etc/passwd").c_str());
    std::remove(dir_.File("etc/group").c_str());
    EXPECT_FALSE(SystemUserByName("root"));
    EXPECT_FALSE(SystemGroupByName("root"));
}

TEST(HostAccountsTest, WithoutARootTheNameServiceAnswers) {
    ScopedEnv root("VELQ_ROOT", "");
    std::optional<SystemUser> user = SystemUserByName("root");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid, 0u);
    ASSERT_TRUE(SystemUserById(0));
    EXPECT_EQ(SystemUserById(0)->name, "root");
    ASSERT_TRUE(SystemGroupByName("root"));
    EXPECT_EQ(SystemGroupByName("root")->gid, 0u);
}

}  // namespace
}  // namespace velq::platform
