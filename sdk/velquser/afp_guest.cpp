// The file service's guest access (its access methods in afpd.conf),
// following whether the guest account has a password.
#include <sys/stat.h>

#include "lib/c_boundary.hpp"
#include "lib/fail.hpp"
#include "lib/rewrite.hpp"
#include "platform/fs.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/password.h"
#include "velq/syslog.h"

namespace velq::account::userset {

// Swaps the guest access method in afpd.conf through a temporary: a nonzero enable turns each
// "uams_guest.so" into "uams_noguest.so", and zero does the reverse. Returns 1 when the file was
// replaced, 0 when it has no "-uamlist" and is left alone, and -1 on failure.
int SDKISetGuestAfpd(int enable) {
    struct stat st {};
    if (platform::Stat(SZF_AFPD_CONF, &st) != 0) {
        VELQSysLog(LOG_ERR, "velquser: SDKISetGuestAfpd(): %s not found!\n", SZF_AFPD_CONF);
        VLIBErrSet(ERR_NOT_EXIST);
        return -1;
    }
    const std::string_view from = enable != 0 ? "uams_guest.so" : "uams_noguest.so";
    const std::string_view to = enable != 0 ? "uams_noguest.so" : "uams_guest.so";
    platform::File input = file::OpenExisting(SZF_AFPD_CONF);
    file::Rewrite out(SZF_AFPD_CONF, SZF_AFPD_CONF_TMP, file::Rewrite::OnFailure::kRemoveTemporary);
    if (!input || !out.Create()) {
        VELQSysLog(LOG_ERR, "velquser: SDKISetGuestAfpd(): /bin/cp -Rf %s %s failed!\n", SZF_AFPD_CONF,
                   SZF_AFPD_CONF_TMP);
        VLIBErrSet(ERR_OPEN_FAILED);
        return -1;
    }
    file::LineBuffer buffer(file::kLineGrowth);
    if (!buffer.Allocate()) return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
    file::LineSource source(input.Get(), buffer);
    bool hasUamList = false;
    file::ReadResult read;
    while ((read = source.Next()) == file::ReadResult::kLine) {
        std::string text(source.Bytes());
        if (text.find("-uamlist") != std::string::npos) hasUamList = true;
        // The search resumes after the inserted text, so an insertion is never searched again. For
        // example, "uams_guest.so,uams_guest.so" becomes two "uams_noguest.so" when enabling.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
        if (!WriteStep(out, text, "afpd")) return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "write afpd.conf failed");
    }
    // Any end of reading other than kEnd, kNoMemory included, fails with ERR_READ_FAILED.
    if (read != file::ReadResult::kEnd) return Fail(ERR_READ_FAILED, kSource, __LINE__, "read afpd.conf failed");
    // Without a "-uamlist" line, the temporary is never finished or renamed, and the live file
    // stays as it was.
    if (!hasUamList) return 0;
    if (out.Finish() != file::Rewrite::Finished::kDone) {
        VLIBSysUnlink(SZF_AFPD_CONF_TMP);
        return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "write afpd.conf failed");
    }
    // This rename replaces the live file at once and on its own, outside the request files that
    // SDKIRenameTmpFiles commits together.
    if (VLIBSysRename(SZF_AFPD_CONF_TMP, SZF_AFPD_CONF) != 0) {
        VLIBSysUnlink(SZF_AFPD_CONF_TMP);
        return Fail(ERR_RENAME_FAILED, kSource, __LINE__, "rename afpd.conf failed");
    }
    return 1;
}

}  // namespace velq::account::userset

using velq::CatchOutOfMemory;
namespace account = velq::account::userset;

extern "C" int SDKISetGuestAfpd(int fEnable) {
    return CatchOutOfMemory(-1, [&] { return account::SDKISetGuestAfpd(fEnable); });
}
