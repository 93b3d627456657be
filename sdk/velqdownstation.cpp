// Download service settings from the main settings file.
#include <cstring>
#include <span>

#include "lib/c_boundary.hpp"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/service.h"
#include "velq/syslog.h"

namespace {

// -1 only for a failed read; an absent key leaves the buffer empty.
int ReadSetting(const char* key, std::span<char> buffer) {
    // Cleared first so an absent key reads as empty text. Any result but -1 counts as success. The
    // buffer must hold at least one byte.
    buffer[0] = '\0';
    return VLIBFileGetKeyValue(SZF_VELQ_INFO, key, buffer.data(), static_cast<int>(buffer.size()), 0) == -1 ? -1
                                                                                                          : 0;
}

}  // namespace

namespace {

int DownloadInfoGet(VELQDOWNLOADINFO* pInfo) {
    if (pInfo == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    *pInfo = VELQDOWNLOADINFO{};
    char enabled[16];
    if (ReadSetting("download_enabled", enabled) != 0) {
        VELQSysLog(LOG_ERR, "%s (%d) There is an error here.", "sdk/velqdownstation", __LINE__);
        return -1;
    }
    // Only the exact text "yes" enables; an absent key or any other text leaves it disabled.
    pInfo->fEnabled = std::strcmp(enabled, "yes") == 0;
    if (ReadSetting("download_when", pInfo->szWhen) != 0) {
        VELQSysLog(LOG_ERR, "%s (%d) There is an error here.", "sdk/velqdownstation", __LINE__);
        return -1;
    }
    // An absent or empty window falls back to "00:00-00:00".
    if (pInfo->szWhen[0] == '\0') std::strcpy(pInfo->szWhen, "00:00-00:00");
    struct Setting {
        const char* key;
        char* buffer;
    };
    for (const Setting& setting : {Setting{"download_order", pInfo->szOrder},
                                   Setting{"download_ul_rate", pInfo->szUploadRate},
                                   Setting{"download_dl_rate", pInfo->szDownloadRate},
                                   Setting{"download_start_port", pInfo->szStartPort},
                                   Setting{"download_end_port", pInfo->szEndPort},
                                   Setting{"download_port_map_enabled", pInfo->szPortMapEnabled}}) {
        // Each of these fields is taken as 16 bytes, and that span caps what the reader may write.
        // The first failure stops the loop and returns -1, with the later fields still empty.
        if (ReadSetting(setting.key, std::span<char>(setting.buffer, 16)) != 0) {
            VELQSysLog(LOG_ERR, "%s (%d) There is an error here.", "sdk/velqdownstation", __LINE__);
            return -1;
        }
    }
    return 0;
}

}  // namespace

extern "C" int VELQDownloadInfoGet(VELQDOWNLOADINFO* pInfo) {
    // Runs the read through CatchOutOfMemory with -1 as the fallback.
    return velq::CatchOutOfMemory(-1, [&] { return DownloadInfoGet(pInfo); });
}
