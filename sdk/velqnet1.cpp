// MTU of eth0: applied only on a gigabit link, always stored in the main
// settings file.
#include <cerrno>
#include <chrono>

#include "lib/c_boundary.hpp"
#include "platform/netif.hpp"
#include "platform/sleep.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/net.h"
#include "velq/proc.h"
#include "velq/syslog.h"

namespace velq::net {
namespace {

constexpr const char* kSource = "sdk/velqnet1";
constexpr const char* kInterface = "eth0";
// A gigabit link renegotiates after an MTU change; give it time to come back.
constexpr std::chrono::seconds kGigabitSettle{5};

// Only 10, 100 and 1000 pass through; any other report, such as 2500, becomes -1, which
// SetMtuValue treats as an unknown speed.
int SpeedOf(uint32_t reported) {
    return reported == 10 || reported == 100 || reported == 1000 ? static_cast<int>(reported) : -1;
}

// 0 and 1 pass through; any other value becomes -1.
int DuplexOf(uint8_t reported) { return reported == 0 || reported == 1 ? reported : -1; }

}  // namespace

// Returns -1 when no socket opens, 0 when the query fails, and otherwise the MTU; GetEthInfo
// treats both -1 and 0 as failure.
int GetMtu() {
    platform::Fd socket = platform::OpenNetSocket();
    if (!socket) return -1;
    int mtu = platform::QueryMtu(socket, kInterface);
    return mtu < 0 ? 0 : mtu;
}

int GetEthInfo(VELQETHINFO* info) {
    if (info == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    platform::Fd socket = platform::OpenNetSocket();
    if (!socket) return -1;
    platform::EthLink link;
    // If the driver cannot report the link (EOPNOTSUPP), speed and duplex are left as the caller
    // set them; SetMtuValue presets both to 0.
    if (platform::QueryEthLink(socket, kInterface, &link) == 0) {
        info->speed = SpeedOf(link.speed);
        info->duplex = DuplexOf(link.duplex);
    } else if (errno != EOPNOTSUPP) {
        return -1;
    }
    int result = 0;
    // Any earlier link values stay in info even when the MTU part fails.
    int mtu = GetMtu();
    if (mtu <= 0) {
        info->mtu = -1;
        result = -1;
    } else {
        info->mtu = mtu;
    }
    return result;
}

int ApplyMtu(const char* value) {
    if (value == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Only a result of -1 counts as a failure here.
    if (VLIBExecArgs("/sbin/ifconfig", kInterface, "mtu", value, nullptr) == -1) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed to ifconfig MTU Value", kSource, __LINE__);
        return -1;
    }
    return 0;
}

int StoreMtu(const char* value) {
    if (value == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The lock is taken before the write. The unlock runs even after a failed write, and a failed
    // unlock returns -1 at once.
    if (ErrVLIBFileLock(LOCK_VELQINFO | VLIB_LOCK_EX | VLIB_LOCK_NB, 5) != 0) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed to lock velqinfo(%X)", kSource, __LINE__, VLIBErrGet());
        return -1;
    }
    bool failed = false;
    if (VLIBFileSetKeyValue(SZF_VELQ_INFO, "MTUValue", value, "%s=\"%s\"\n") < 0) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed to set MTU value(%X)", kSource, __LINE__, VLIBErrGet());
        failed = true;
    }
    if (ErrVLIBFileUnlock(LOCK_VELQINFO) != 0) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed to unlock velqinfo(%X)", kSource, __LINE__, VLIBErrGet());
        return -1;
    }
    return failed ? -1 : 0;
}

// An unknown speed or a failed link query falls back to 100, so nothing is applied but the value
// is still stored, and the result is -1. At 1000 the value is applied, the wait follows, and then
// it is stored. At 100 it is only stored, and the result is 0.
int SetMtuValue(const char* value) {
    if (value == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    bool failed = false;
    VELQETHINFO info{.speed = 0, .duplex = 0, .mtu = 0};
    if (GetEthInfo(&info) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): Can not get EthInfo(%X).", "VELQNetSetMTUValue", __LINE__, VLIBErrGet());
        info.speed = 100;
        failed = true;
    }
    if (info.speed == -1) {
        VELQSysLog(LOG_ERR, "%s(%d): Speed is Unknown(%X).", "VELQNetSetMTUValue", __LINE__, VLIBErrGet());
        info.speed = 100;
        failed = true;
    }
    if (info.speed == 1000) {
        if (ApplyMtu(value) != 0) {
            VELQSysLog(LOG_ERR, "%s (%d) Failed to ifconfig MTU Value(%X)", kSource, __LINE__, VLIBErrGet());
            failed = true;
        }
        // The wait runs even after a failed apply.
        platform::Sleep(kGigabitSettle);
    }
    // A store failure returns -1 at once; otherwise the earlier failures decide the result.
    if (StoreMtu(value) != 0) {
        VELQSysLog(LOG_ERR, "%s (%d) Failed to ifconfig MTU Value(%X)", kSource, __LINE__, VLIBErrGet());
        return -1;
    }
    return failed ? -1 : 0;
}

}  // namespace velq::net

extern "C" {

int VELQNetSetMTUValue(const char* szValue) {
    // Each C entry point returns -1 as the wrapper's fallback value.
    return velq::CatchOutOfMemory(-1, [&] { return velq::net::SetMtuValue(szValue); });
}
int VELQNetGetEthInfo(VELQETHINFO* pInfo) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::net::GetEthInfo(pInfo); });
}
int VELQNetGetMTU(void) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::net::GetMtu(); });
}
int VELQNetIApplyMTU(const char* szValue) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::net::ApplyMtu(szValue); });
}
int VELQNetIStoreMTU(const char* szValue) {
    return velq::CatchOutOfMemory(-1, [&] { return velq::net::StoreMtu(szValue); });
}

}  // extern "C"
