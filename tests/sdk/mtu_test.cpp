// MTU of eth0 on a simulated appliance: the driver's answers come from the
// simulated interface state, ifconfig is the appliance's recording stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/network.hpp"
#include "sim/netif_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/errors.h"
#include "velq/lock.h"
#include "velq/net.h"

namespace {

using velq::sim::SimEthState;
using velq::test::Exists;
using velq::test::ReadFile;
using velq::test::ScopedEnv;
using velq::test::TempDir;
using velq::test::WriteFile;

class MtuTest : public ::testing::Test {
protected:
    // `root_` is declared after `dir_`, so `dir_` is constructed first and `dir_.Path()` is valid
    // when the `ScopedEnv` sets `VELQ_ROOT`. Swapping the two members would read the path of an
    // unconstructed `TempDir`.
    MtuTest() : root_("VELQ_ROOT", dir_.Path()) {
        // `tmp/lock` must exist because the settings lock file lives there, and the lock test
        // opens `tmp/lock/lock_velqinfo`. `var/log` is where `Log()` reads `ifconfig.calls`,
        // `sleep.calls` and `messages`.
        for (const char* d : {"etc", "tmp", "tmp/lock", "var", "var/log"}) ::mkdir(dir_.File(d).c_str(), 0755);
        // Seeding a stored `MTUValue` of 4000 lets the lock test show that a refused store left
        // the old value in place.
        WriteFile(dir_.File("etc/velqinfo.conf"), "unique=\"velquard\"\nMTUValue=\"4000\"\n");
        EXPECT_TRUE(velq::sim::InstallSimIfconfig(dir_.Path()));
    }
    // Closes the library's file-lock handles after each test, so a lock taken in one test cannot
    // make the next test's store fail.
    ~MtuTest() override { VLIBFileLockCloseAll(); }

    // `ASSERT_TRUE` inside a `void` helper returns only from the helper. The failure is recorded,
    // but the calling test keeps running.
    void Link(const SimEthState& state) { ASSERT_TRUE(velq::sim::WriteSimEth(dir_.Path(), "eth0", state)); }
    std::string Settings() const { return ReadFile(dir_.File("etc/velqinfo.conf")); }
    std::string Log(const char* name) const { return ReadFile(dir_.File(std::string("var/log/") + name)); }

    TempDir dir_;
    ScopedEnv root_;
};

// One row per link state. The expected strings are the exact recorded file contents, so an empty
// string asserts that no call or wait happened at all.
struct SetCase {
    const char* name;
    SimEthState link;
    const char* value;
    int result;
    const char* ifconfig;  // recorded calls
    const char* sleeps;    // recorded waits
    int mtuAfter;          // the interface's MTU afterwards
    const char* message;   // in the system log; "" for none
    // Makes gtest print only the case name for a failing row instead of dumping the struct's
    // bytes.
    friend void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }
};

class SetMtuTest : public MtuTest, public ::testing::WithParamInterface<SetCase> {};

// Every row, including those returning -1, expects the settings file to hold the new value. The
// store happens whatever the link allows.
TEST_P(SetMtuTest, AppliesOnGigabitAndAlwaysStores) {
    const SetCase& c = GetParam();
    Link(c.link);
    EXPECT_EQ(VELQNetSetMTUValue(c.value), c.result);
    EXPECT_EQ(Log("ifconfig.calls"), c.ifconfig);
    EXPECT_EQ(Log("sleep.calls"), c.sleeps);
    // Rows that run no `ifconfig` expect 1500, the simulated MTU when the link state gives none;
    // `EthInfoTest`'s `OtherValues` row shows the same default.
    EXPECT_EQ(velq::platform::sim::ReadMtu(dir_.Path(), "eth0"), c.mtuAfter);
    EXPECT_EQ(Settings(), "unique=\"velquard\"\nMTUValue=\"" + std::string(c.value) + "\"\n");
    std::string messages = Log("messages");
    // An empty expected message means the whole log must be empty, not merely lacking one line.
    if (*c.message == '\0') {
        EXPECT_EQ(messages, "");
    } else {
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
}

// Only speed 1000 runs `ifconfig` and the 5000 wait. `GigabitApplied` lowers 8000 to 1500, so
// applying works in both directions. Speeds 100 and 10, and a driver answering `EOPNOTSUPP`, only
// store and return 0. Speed 2500, a failed query, an unreadable MTU and a missing socket return
// -1, but the value is still stored.
INSTANTIATE_TEST_SUITE_P(Cases, SetMtuTest,
                         ::testing::ValuesIn(std::vector<SetCase>{
                             {.name = "GigabitApplied",
                              .link = {.speed = 1000, .mtu = 8000},
                              .value = "1500",
                              .result = 0,
                              .ifconfig = "ifconfig eth0 mtu 1500\n",
                              .sleeps = "sleep 5000\n",
                              .mtuAfter = 1500,
                              .message = ""},
                             {.name = "GigabitJumbo",
                              .link = {.speed = 1000, .duplex = 0},
                              .value = "8000",
                              .result = 0,
                              .ifconfig = "ifconfig eth0 mtu 8000\n",
                              .sleeps = "sleep 5000\n",
                              .mtuAfter = 8000,
                              .message = ""},
                             {.name = "FastOnlyStored",
                              .link = {.speed = 100},
                              .value = "8000",
                              .result = 0,
                              .ifconfig = "",
                              .sleeps = "",
                              .mtuAfter = 1500,
                              .message = ""},
                             {.name = "TenOnlyStored",
                              .link = {.speed = 10, .duplex = 0},
                              .value = "4000",
                              .result = 0,
                              .ifconfig = "",
                              .sleeps = "",
                              .mtuAfter = 1500,
                              .message = ""},
                             {.name = "DriverWithoutQuery",
                              .link = {.ethtool = "errno:EOPNOTSUPP"},
                              .value = "8000",
                              .result = 0,
                              .ifconfig = "",
                              .sleeps = "",
                              .mtuAfter = 1500,
                              .message = ""},
                             {.name = "UnknownSpeed",
                              .link = {.speed = 2500},
                              .value = "8000",
                              .result = -1,
                              .ifconfig = "",
                              .sleeps = "",
                              .mtuAfter = 1500,
                              .message = "VELQNetSetMTUValue("},
                             {.name = "QueryFails",
                              .link = {.ethtool = "errno:EIO"},
                              .value = "8000",
                              .result = -1,
                              .ifconfig = "",
                              .sleeps = "",
                              .mtuAfter = 1500,
                              .message = "Can not get EthInfo("},
                             {.name = "MtuUnreadable",
                              .link = {.mtuQuery = "errno:EIO"},
                              .value = "8000",
                              .result = -1,
                              .ifconfig = "",
                              .sleeps = "",
                              .mtuAfter = 1500,
                              .message = "Can not get EthInfo("},
                             {.name = "NoSocket",
                              .link = {.socket = "errno:EMFILE"},
                              .value = "8000",
                              .result = -1,
                              .ifconfig = "",
                              .sleeps = "",
                              .mtuAfter = 1500,
                              .message = "Can not get EthInfo("},
                         }),
                         [](const auto& info) { return info.param.name; });

// The unknown-speed message is checked as two separate fragments, the function name and the speed
// text, leaving whatever lies between them unasserted.
TEST_F(MtuTest, UnknownSpeedMessage) {
    Link({.speed = 2500});
    EXPECT_EQ(VELQNetSetMTUValue("8000"), -1);
    EXPECT_NE(Log("messages").find("VELQNetSetMTUValue("), std::string::npos);
    EXPECT_NE(Log("messages").find("): Speed is Unknown("), std::string::npos);
}

// ifconfig ended by a signal is the one failure of applying; the wait and the
// store still happen.
TEST_F(MtuTest, ApplyFailureStillWaitsAndStores) {
    Link({.speed = 1000});
    // The replacement script kills its own shell with `SIGKILL`, so the runner sees a death by
    // signal rather than an exit status.
    WriteFile(dir_.File("sbin/ifconfig"), "#!/bin/sh\nkill -KILL $$\n");
    EXPECT_EQ(VELQNetSetMTUValue("8000"), -1);
    // The 5000 wait is recorded even though applying failed.
    EXPECT_EQ(Log("sleep.calls"), "sleep 5000\n");
    EXPECT_NE(Settings().find("MTUValue=\"8000\""), std::string::npos);
    std::string messages = Log("messages");
    EXPECT_NE(messages.find("sdk/velqnet1 ("), std::string::npos) << messages;
    EXPECT_NE(messages.find(") Failed to ifconfig MTU Value\n"), std::string::npos) << messages;
    EXPECT_NE(messages.find(") Failed to ifconfig MTU Value(2A00)"), std::string::npos) << messages;
}

// An ifconfig that exits non-zero counts as applied: only the runner's own
// failure is examined.
TEST_F(MtuTest, IfconfigExitStatusIsNotExamined) {
    Link({.speed = 1000});
    ::unlink(dir_.File("sbin/ifconfig").c_str());
    // With `sbin/ifconfig` removed, running it still fails only in the child. Both the bare apply
    // call and the full set call return 0.
    EXPECT_EQ(VELQNetIApplyMTU("9000"), 0);
    EXPECT_EQ(VELQNetSetMTUValue("9000"), 0);
}

TEST_F(MtuTest, SettingsLockedElsewhereFailsWithoutStoring) {
    Link({.speed = 1000});
    // A separate open file description conflicts like another process would.
    int fd = ::open(dir_.File("tmp/lock/lock_velqinfo").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // No one else holds the lock, so `LOCK_EX` without `LOCK_NB` returns at once.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Getting -1 back shows the library's own lock attempt gives up rather than waiting for the
    // holder; a waiting attempt would hang the test here.
    EXPECT_EQ(VELQNetSetMTUValue("8000"), -1);
    ::close(fd);
    // Applying comes before storing, so the interface is already at 8000 even though the store was
    // refused.
    EXPECT_EQ(velq::platform::sim::ReadMtu(dir_.Path(), "eth0"), 8000) << "applied before the store";
    // The refused store leaves the seeded 4000 untouched.
    EXPECT_NE(Settings().find("MTUValue=\"4000\""), std::string::npos);
    EXPECT_NE(Log("messages").find("Failed to lock velqinfo("), std::string::npos);
}

// All three entry points refuse a null value the same way, before touching the interface or the
// settings.
TEST_F(MtuTest, AbsentValueIsRefused) {
    Link({.speed = 1000});
    using Operation = int (*)(const char*);
    for (Operation op : {Operation{VELQNetSetMTUValue}, Operation{VELQNetIApplyMTU}, Operation{VELQNetIStoreMTU}}) {
        // Setting `ERR_GENERIC` first proves that each call sets `ERR_BAD_PARAMETERS` itself,
        // rather than the code being left over from the previous iteration.
        VLIBErrSet(ERR_GENERIC);
        EXPECT_EQ(op(nullptr), -1);
        EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(Log("ifconfig.calls"), "");
    EXPECT_EQ(Settings(), "unique=\"velquard\"\nMTUValue=\"4000\"\n");
}

// `info` holds the fields expected after the call. A field still at 77 is one the call left
// untouched.
struct InfoCase {
    const char* name;
    SimEthState link;
    int result;
    VELQETHINFO info;  // starts as {77, 77, 77}
    friend void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }
};

class EthInfoTest : public MtuTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(EthInfoTest, InterpretsTheDriverAnswers) {
    const InfoCase& c = GetParam();
    Link(c.link);
    // 77 matches no real speed, duplex or MTU, so any overwrite is visible.
    VELQETHINFO info{.speed = 77, .duplex = 77, .mtu = 77};
    EXPECT_EQ(VELQNetGetEthInfo(&info), c.result);
    EXPECT_EQ(info.speed, c.info.speed);
    EXPECT_EQ(info.duplex, c.info.duplex);
    EXPECT_EQ(info.mtu, c.info.mtu);
}

// Speed 2500 and duplex 255 both come back as -1. `Unsupported` leaves speed and duplex at 77 but
// still fills the MTU. `MtuFails` fills speed and duplex (duplex 1 by default) before setting the
// MTU to -1 and returning -1. `QueryFails` and `NoSocket` leave all three fields at 77.
INSTANTIATE_TEST_SUITE_P(
    Cases, EthInfoTest,
    ::testing::ValuesIn(std::vector<InfoCase>{
        {.name = "TenHalf", .link = {.speed = 10, .duplex = 0, .mtu = 1500}, .result = 0, .info = {10, 0, 1500}},
        {.name = "FastFull", .link = {.speed = 100, .duplex = 1, .mtu = 1500}, .result = 0, .info = {100, 1, 1500}},
        {.name = "GigabitJumbo",
         .link = {.speed = 1000, .duplex = 1, .mtu = 9000},
         .result = 0,
         .info = {1000, 1, 9000}},
        {.name = "OtherValues", .link = {.speed = 2500, .duplex = 255}, .result = 0, .info = {-1, -1, 1500}},
        {.name = "Unsupported",
         .link = {.ethtool = "errno:EOPNOTSUPP", .mtu = 4000},
         .result = 0,
         .info = {77, 77, 4000}},
        {.name = "QueryFails", .link = {.ethtool = "errno:EIO"}, .result = -1, .info = {77, 77, 77}},
        {.name = "MtuFails", .link = {.speed = 100, .mtuQuery = "errno:EIO"}, .result = -1, .info = {100, 1, -1}},
        {.name = "NoSocket", .link = {.socket = "errno:EMFILE"}, .result = -1, .info = {77, 77, 77}},
    }),
    [](const auto& info) { return info.param.name; });

// `VELQNetGetMTU` returns the MTU, 0 when the MTU query fails, and -1 when no socket can be
// opened.
TEST_F(MtuTest, GetMtuResults) {
    Link({.mtu = 9000});
    EXPECT_EQ(VELQNetGetMTU(), 9000);
    Link({.mtuQuery = "errno:ENODEV"});
    EXPECT_EQ(VELQNetGetMTU(), 0);
    Link({.socket = "errno:EMFILE"});
    EXPECT_EQ(VELQNetGetMTU(), -1);
    Link({});
    // Non-numeric text, an embedded NUL, and 5000 nines that overflow an `int` each read as a
    // failed query (0), not as a number.
    for (std::string damaged : {std::string("garbage\n"),
                                std::string("12\0"
                                            "00",
                                            5),
                                std::string(5000, '9')}) {
        WriteFile(dir_.File("sim/eth0.mtu"), damaged);
        EXPECT_EQ(VELQNetGetMTU(), 0) << "a damaged state file reads as a failed query";
    }
    // A null result pointer is refused with `ERR_BAD_PARAMETERS`.
    EXPECT_EQ(VELQNetGetEthInfo(nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
