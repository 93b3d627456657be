// Whole runs of the `updater` program on simulated M-Systems appliances:
// the partitions the disk holds afterwards, their sizes and bytes, the exit
// status and the services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/appliance.hpp"

namespace {

using velq::test::Appliance;
using velq::test::Contains;
using velq::test::ProgressRecord;
using velq::test::ReadFile;
using velq::test::ServiceActions;

constexpr uint32_t kUnit = 16384;

// An M-Systems appliance with an installed build 420 and the settings its
// migration edits.
class MSysBox : public Appliance {
public:
    MSysBox() : Appliance({"--board", "msys", "--version", "2.0.3.420"}) {
        Write("/etc/crontab", "0 3 * * * root /usr/velq/pgsql/bin/vacuumdb -a\n30 2 * * * root /bin/true\n");
        Write("/usr/velq/etc/manutil.conf", "old=1\n");
    }

    // The partitions' bytes as the devices show them.
    std::vector<std::string> Partitions() const {
        EXPECT_EQ(Sim("sync").status, 0);
        std::vector<std::string> parts;
        for (int i = 0; i < 8; ++i) parts.push_back(Read("/dev/mtd" + std::to_string(i)));
        return parts;
    }
    int ServiceStarts() const { return ServiceActions(ServiceCalls(), "start"); }
};

TEST(MSysUpdateRunTest, PlainUpdateWritesThePackageImagesInPlace) {
    MSysBox box;
    std::vector<uint32_t> sizes = box.WindowSizes();
    std::string folder = box.MakePackage({"--version", "2.0.3.500", "--images", "zImage,rd.bin"});
    auto before = box.Partitions();

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    EXPECT_TRUE(Contains(box.UpdateLog(), "\tCongratulation!! The update has been completed!!\n"));
    EXPECT_EQ(box.Counter("msysformat"), 0);
    EXPECT_EQ(box.WindowSizes(), sizes);
    auto after = box.Partitions();
    std::string kernel = ReadFile(folder + "/zImage");
    std::string ramdisk = ReadFile(folder + "/rd.bin");
    EXPECT_TRUE(after[1].substr(0, kernel.size()) == kernel);
    EXPECT_TRUE(after[2].substr(0, ramdisk.size()) == ramdisk);
    for (int i : {0, 3, 4, 5, 6, 7}) EXPECT_TRUE(after[static_cast<size_t>(i)] == before[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(box.FlashFindings(), "");
    EXPECT_FALSE(velq::test::Exists(folder + "/b@ckup"));
    // The migration ran; the services stay stopped.
    EXPECT_FALSE(velq::test::Exists(box.Path("/usr/velq/etc/manutil.conf")));
    EXPECT_EQ(box.ServiceStarts(), 0) << box.ServiceCalls();
}

TEST(MSysUpdateRunTest, GrownKernelRepartitionsAndRewritesEveryPartition) {
    MSysBox box;
    std::vector<uint32_t> sizes = box.WindowSizes();
    std::string folder = box.MakePackage({"--version", "2.0.3.500", "--images", "zImage", "--grow", "zImage=3"});
    auto before = box.Partitions();

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 0) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'R', 0}));
    EXPECT_TRUE(Contains(box.Syslog(), "NEED RE-PARTITION!!")) << box.Syslog();
    EXPECT_EQ(box.Counter("msysformat"), 1);
    // AllLib.tgz has the most spare units and gives three to the kernel.
    std::vector<uint32_t> expected = sizes;
    expected[1] += 3 * kUnit;
    expected[3] -= 3 * kUnit;
    EXPECT_EQ(box.WindowSizes(), expected);
    auto after = box.Partitions();
    std::string kernel = ReadFile(folder + "/zImage");
    EXPECT_EQ(kernel.size(), sizes[1] + 3 * kUnit);
    EXPECT_TRUE(after[1] == kernel);
    // The format emptied the disk: the others came back from the backup.
    for (int i : {0, 2, 4, 5, 6, 7}) EXPECT_TRUE(after[static_cast<size_t>(i)] == before[static_cast<size_t>(i)]) << i;
    EXPECT_TRUE(after[3] == before[3].substr(0, expected[3]));
    EXPECT_EQ(box.FlashFindings(), "");
}

TEST(MSysUpdateRunTest, FailedWriteAfterRepartitionRestoresOldSizesAndBytes) {
    MSysBox box;
    std::vector<uint32_t> sizes = box.WindowSizes();
    std::string folder = box.MakePackage({"--version", "2.0.3.500", "--grow", "zImage=3"});
    // The first copy onto mtd5 is its backup, the second its write.
    ASSERT_EQ(box.Sim("fault", {"fail", "dd", "mtd5", "2"}).status, 0);
    std::string chipBefore = box.Chip();
    auto before = box.Partitions();

    auto run = box.RunUpdater();

    EXPECT_EQ(run.status, 20) << run.output << box.Syslog();
    EXPECT_EQ(box.Progress(), (ProgressRecord{'P', -20}));
    std::string log = box.UpdateLog();
    EXPECT_TRUE(Contains(log, "\tFailed to accomplish the update! (errno = 20)\n")) << log;
    EXPECT_FALSE(Contains(log, "Congratulation")) << log;
    std::string syslog = box.Syslog();
    EXPECT_TRUE(Contains(syslog, "fail to patch new binaries!!")) << syslog;
    EXPECT_FALSE(Contains(syslog, "UPDTRollBack() fail")) << syslog;

    EXPECT_EQ(box.Counter("msysformat"), 2);
    EXPECT_EQ(box.WindowSizes(), sizes);
    EXPECT_TRUE(box.Partitions() == before);
    EXPECT_TRUE(box.Chip() == chipBefore) << "the disk differs from before the update";
    EXPECT_EQ(box.FlashFindings(), "");
    EXPECT_FALSE(velq::test::Exists(folder + "/b@ckup"));
    EXPECT_GT(box.ServiceStarts(), 0) << box.ServiceCalls();
    // No migration after a failed write.
    EXPECT_TRUE(velq::test::Exists(box.Path("/usr/velq/etc/manutil.conf")));
}

}  // namespace
