// The package analysis from any bytes: the installed and the package VERSION
// files and the installed settings come from the input; the analysis must end
// with one of its statuses and leave the run state in its ranges.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "updater/analysis.hpp"
#include "updater/run_state.hpp"

namespace {

using velq::fuzz::Check;
using velq::fuzz::Folder;
using velq::fuzz::Write;

// The simulated appliance the analysis reads: only the folders it looks at.
std::string Appliance() {
    static std::string root;
    if (root.empty()) {
        root = Folder();
        for (const char* dir :
             {"/etc", "/etc.defaults", "/var", "/var/log", "/volume1", "/volume1/upd@te", "/writeable", "/sim"}) {
            ::mkdir((root + dir).c_str(), 0755);
        }
        Write(root + "/sim/statfs", "/writeable 3000000\n");
        ::setenv("VELQ_ROOT", root.c_str(), 1);
    }
    return root;
}

bool IsFlag(int32_t value) { return value == 0 || value == 1; }

}  // namespace

// Input: installed VERSION, NUL, package VERSION, NUL, installed settings
// (each part optional; a missing part is a missing file).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string root = Appliance();
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string parts[3];
    bool present[3] = {false, false, false};
    size_t start = 0;
    for (int i = 0; i < 3 && start <= input.size(); ++i) {
        size_t nul = i < 2 ? input.find('\0', start) : std::string::npos;
        if (nul == std::string::npos) nul = input.size();
        parts[i] = input.substr(start, nul - start);
        present[i] = true;
        start = nul + 1;
    }
    const char* files[3] = {"/etc.defaults/VERSION", "/volume1/upd@te/VERSION", "/etc.defaults/velqinfo.conf"};
    for (int i = 0; i < 3; ++i) {
        std::string path = root + files[i];
        if (present[i]) {
            Write(path, parts[i]);
        } else {
            ::unlink(path.c_str());
        }
    }
    Write(root + "/etc/velqinfo.conf", parts[2]);
    ::unlink((root + "/var/log/velqupdate.log").c_str());
    ::unlink((root + "/var/log/messages").c_str());

    UPDTIResetRunState();
    gJunior = size % 2 == 0 ? 1 : 0;
    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s/volume1/upd@te", root.c_str());
    int status = ErrUPDTIAnalyze();

    Check(status == 0 || status == 6 || status == 7 || status == 8 || status == 9 || status == 10 || status == 12 ||
              status == 13 || status == 16 || status == 22,
          "the analysis ends with one of its statuses");
    for (int32_t flag : {gSkipVersionCheck, gRemoveRcAtalk, gRemovePapdConf, gAddFTPAccounts, gRemoveProfile,
                         gRemoveJumboFrameScript, gSaveWriteableConfig, gRecoverFISDir, gLowerJumboMTU,
                         gMtdDriverBuffer, gUpdateFTPPortRange, gDropMediaServerDB, gUpdateRsyncdConf}) {
        Check(IsFlag(flag), "flags are 0 or 1");
    }
    Check(gPhotoDBUpdate >= 0 && gPhotoDBUpdate <= 3, "photo steps are bits 1 and 2");
    // Only an accepted package leaves its one history line.
    std::string log = root + "/var/log/velqupdate.log";
    if (::access(log.c_str(), F_OK) == 0) {
        std::string history = velq::fuzz::Read(log);
        Check(status == 0, "a refused package leaves no history line");
        Check(history.find("\tUpgrade from version ") != std::string::npos && history.find('\n') == history.size() - 1,
              "one history line naming both versions");
    }
    return 0;
}
