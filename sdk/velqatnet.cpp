// AppleTalk and AFP: which protocols the file service offers, and whether
// it runs.
#include <cstdio>
#include <cstring>

#include "lib/c_boundary.hpp"
#include "lib/container_owner.hpp"
#include "platform/fs.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/proc.h"
#include "velq/service.h"
#include "velq/strlist.h"
#include "velq/syslog.h"

namespace velq::apple {
namespace {

// Bits of the first line of the AFP settings, or -1.
int ProtocolsOfFirstLine() {
    // A missing file sets ERR_OPEN_FAILED. An empty file or a first line with fewer than three
    // words returns -1 without an error code.
    platform::File file(platform::Fopen("/usr/velq/etc/afpd.conf", "r"));
    if (!file) {
        VLIBErrSet(ERR_OPEN_FAILED);
        return -1;
    }
    char line[256] = "";
    if (std::fgets(line, sizeof line, file.Get()) == nullptr) return -1;
    // The split may replace the list's block through &words.
    ListOwner words(512);
    // Only words 1 and 2 are looked at, each in its own position. For example, "afpd -tcp -ddp"
    // gives 0x3, while "afpd -ddp -tcp" gives 0.
    if (!words || VLIBStrSepNonEmpty(line, " \t\n", words.Address()) < 0 || words->nItem < 3) return -1;
    int protocols = 0;
    if (std::strcmp(SzVLIBSzListGet(words.Get(), 1), "-tcp") == 0) protocols |= 0x1;
    if (std::strcmp(SzVLIBSzListGet(words.Get(), 2), "-ddp") == 0) protocols |= 0x2;
    return protocols;
}

}  // namespace

int GetProtocols() {
    // Shared and non-blocking, so readers do not exclude each other.
    if (ErrVLIBFileLock(LOCK_APPLE | VLIB_LOCK_SH | VLIB_LOCK_NB, 5) != 0) {
        VLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    int protocols = ProtocolsOfFirstLine();
    // A failed unlock returns -1 even when the protocols were read.
    if (ErrVLIBFileUnlock(LOCK_APPLE) != 0) {
        VLIBErrSet(ERR_UNLOCK_FAILED);
        return -1;
    }
    return protocols;
}

int TestRunning() {
    char value[64] = "";
    int read = VLIBFileGetKeyValue(SZF_VELQ_INFO, "runafp", value, sizeof value, 0);
    if (read < 0) {
        VELQSysLog(LOG_ERR, "%s:%s(%d) Can't read key SZK_RUNAFP. szValue = [%s], nRet = [%d]", "sdk/velqatnet",
                   "VELQAppleTestAppleRunning", __LINE__, value, read);
        return -1;
    }
    // An absent key leaves the value empty, which is not "no", so the process checks still decide.
    // A live atalkd is required; then the startapple marker counts as running without asking afpd.
    if (std::strcmp(value, "no") == 0) return 0;
    if (!BlVLIBPidFileAlive("/var/run/atalkd.pid")) return 0;
    struct stat st {};
    if (platform::Stat("/var/tmp/startapple", &st) == 0) return 1;
    return BlVLIBPidFileAlive("/var/run/afpd.pid") ? 1 : 0;
}

}  // namespace velq::apple

extern "C" {

int VELQAppleIGetProtocols(void) {
    // The C entry points run the operation through CatchOutOfMemory with -1 as the value it falls
    // back on.
    return velq::CatchOutOfMemory(-1, [&] { return velq::apple::GetProtocols(); });
}
int VELQAppleTestAppleRunning(void) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::apple::TestRunning(); });
}

}  // extern "C"
