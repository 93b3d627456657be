// The migration's edits of files other programs wrote: the FTP passive port
// range in any settings file and the chroot line in any rsync daemon file.
// Each either leaves the file as it was or makes exactly its one change.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "updater/migration.hpp"
#include "velq/file.h"

namespace {

using velq::fuzz::Check;
using velq::fuzz::Read;
using velq::fuzz::Write;

const std::string& Root() {
    static const std::string root = [] {
        std::string dir = velq::fuzz::Folder();
        for (const char* sub : {"/etc", "/tmp", "/tmp/lock", "/var", "/var/log"}) {
            ::mkdir((dir + sub).c_str(), 0755);
        }
        ::setenv("VELQ_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

// The port as the migration reads it: present or not, a base-10 number held
// at the int limits.
bool ReadPort(const char* key, long long* port) {
    char buffer[128] = {};
    if (VLIBFileGetKeyValue("/etc/velqinfo.conf", key, buffer, sizeof buffer, 0) < 0) return false;
    long long value = std::strtoll(buffer, nullptr, 10);
    *port = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : value;
    return true;
}

void CheckPortRange(const std::string& settings) {
    const std::string path = Root() + "/etc/velqinfo.conf";
    Write(path, settings);
    long long low = 0, high = 0;
    bool readable = ReadPort("ftplowport", &low) && ReadPort("ftphighport", &high);

    int result = UpdateFTPPassivePortRange();
    if (!readable || high - low + 1 <= 1024) {
        Check(result == (readable ? 0 : -1), "the result follows the reads");
        Check(Read(path) == settings, "a range within 1024 ports, or an unreadable file, is not touched");
        return;
    }
    if (result != 0) {
        Check(Read(path) == settings, "a failed write leaves the file");
        return;
    }
    long long newLow = 0, newHigh = 0;
    Check(ReadPort("ftplowport", &newLow) && newLow == low, "the low port is kept");
    Check(ReadPort("ftphighport", &newHigh) && newHigh == low + 1023, "exactly 1024 ports remain");
}

void CheckRsyncd(const std::string& content) {
    const std::string path = Root() + "/etc/rsyncd.conf";
    Write(path, content);
    int result = UpdateRsyncdConf();
    std::string after = Read(path);
    Check(result == 0 || result == -1, "0 or -1");
    if (after == content) return;
    Check(result == 0, "a failure changes nothing");
    // One line added, on a line of its own.
    static const std::string kLine = "use chroot = no\n";
    size_t at = after.find(kLine);
    bool oneLine = false;
    for (; at != std::string::npos; at = after.find(kLine, at + 1)) {
        std::string without = after.substr(0, at) + after.substr(at + kLine.size());
        bool ownLine = at == 0 || after[at - 1] == '\n';
        // A last line without its LF gains one before the new line.
        if (ownLine && (without == content || (without == content + "\n" && at == content.size() + 1))) {
            oneLine = true;
            break;
        }
    }
    Check(oneLine, "only the chroot line was added");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string settings = input.ConsumeRandomLengthString(2048);
    const std::string rsyncd = input.ConsumeRemainingBytesAsString();
    Root();
    CheckPortRange(settings);
    CheckRsyncd(rsyncd);
    return 0;
}
