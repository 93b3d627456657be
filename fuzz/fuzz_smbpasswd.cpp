// The Windows password file from any bytes: the line splitter against a
// plain count of its colons, and the rewrite for a request made from the
// input, checked by what it must leave: the live file untouched, no
// temporary after a failure, an exact copy when nothing changed, and only
// well-formed lines where it rebuilt or added one.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "sdk/smbpasswd_line.hpp"
#include "sdk/user_sets.hpp"
#include "velq/password.h"

namespace {

using velq::fuzz::Check;
using velq::fuzz::Lines;
using velq::fuzz::Read;
using velq::fuzz::UpToNul;
using velq::fuzz::Write;
namespace password = velq::password;

// Built once per process: the folders, a velqinfo.conf holding only a codepage line, and VELQ_ROOT
// pointing at the fuzzing folder.
const std::string& Root() {
    static const std::string root = [] {
        std::string dir = velq::fuzz::Folder();
        for (const char* sub : {"/etc", "/usr", "/usr/velq", "/usr/velq/etc", "/usr/velq/etc/private", "/var",
                                "/var/log"}) {
            ::mkdir((dir + sub).c_str(), 0755);
        }
        Write(dir + "/etc/velqinfo.conf", "codepage=\"437\"\n");
        ::setenv("VELQ_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

// Splitting must succeed exactly when the line fits kSmbpasswdLineMax, holds no NUL and has six
// colons, giving seven fields. An accepted line ending in ":\n" must format back byte for byte.
void CheckSplit(const std::string& line) {
    std::optional<password::SmbpasswdLine> fields = password::SplitSmbpasswdLine(line);
    bool plain = line.size() <= password::kSmbpasswdLineMax && line.find('\0') == std::string::npos;
    Check(fields.has_value() == (plain && std::count(line.begin(), line.end(), ':') == 6), "seven fields");
    if (fields && line.ends_with(":\n")) {
        Check(password::FormatSmbpasswdLine(*fields) == line, "a line in the file's layout rebuilds exactly");
    }
}

// Four hashes made for each input, with 1024 passed to each allocation, and freed when the object
// leaves scope, so every early return also releases them.
struct Sets {
    Sets() {
        for (PVLIB_SZHASH* set : {&modify, &add, &changed, &existing}) *set = PshVLIBSzHashAlloc(1024);
    }
    ~Sets() {
        for (PVLIB_SZHASH set : {modify, add, changed, existing}) VLIBSzHashFree(set);
    }
    PVLIB_SZHASH modify, add, changed, existing;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Both names and the password are cut at their first NUL, as the C strings in the request see
    // them.
    const std::string oldName = UpToNul(input.ConsumeRandomLengthString(16));
    const std::string newName = UpToNul(input.ConsumeRandomLengthString(16));
    const std::string plain = UpToNul(input.ConsumeRandomLengthString(20));
    const bool passwordChanged = input.ConsumeBool();
    const bool adding = input.ConsumeBool();
    const std::string content = input.ConsumeRemainingBytesAsString();
    const std::vector<std::string> lines = Lines(content);
    for (const std::string& line : lines) CheckSplit(line);

    const std::string live = Root() + "/usr/velq/etc/private/smbpasswd";
    const std::string temporary = live + ".tmp";
    Write(live, content);
    std::remove((Root() + "/var/log/messages").c_str());

    Sets sets;
    const VELQUSERSET modified{1, oldName.c_str(), newName.c_str(), plain.c_str(), nullptr, 0, nullptr};
    // The added user is always "zed-new", and the same name is also entered in the existing set
    // with the text "2000".
    const VELQUSERSET added{1, nullptr, "zed-new", plain.c_str(), nullptr, 0, nullptr};
    // A modify request exists only for a non-empty old name that was stored. If storing any
    // requested entry fails, the input ends without calling the rewrite.
    bool modifying = !oldName.empty() && velq::account::SetUserPtr(&sets.modify, oldName.c_str(), &modified) == 0;
    if (modifying && passwordChanged && velq::account::SetUserText(&sets.changed, newName.c_str(), "$1$x") != 0) {
        return 0;
    }
    if (adding && (velq::account::SetUserPtr(&sets.add, added.szName, &added) != 0 ||
                   velq::account::SetUserText(&sets.existing, added.szName, "2000") != 0)) {
        return 0;
    }

    int result = SDKISetReWriteSmbPasswd(sets.modify, sets.add, sets.changed, sets.existing);
    // The rewrite writes to the temporary, never to the live file.
    Check(Read(live) == content, "the live file is the request's to replace");
    Check(result >= -1 && result <= 1, "1, 0 or -1");
    if (result == -1) {
        Check(::access(temporary.c_str(), F_OK) != 0, "no temporary after a failure");
        return 0;
    }
    const std::string written = Read(temporary);
    // A result of 0 requires the temporary to be an exact copy. A result of 1 allows the line
    // count to grow only by the added user.
    if (result == 0) {
        Check(written == content, "nothing changed: an exact copy");
        return 0;
    }
    const std::vector<std::string> out = Lines(written);
    Check(out.size() == lines.size() + (adding ? 1 : 0), "one line per line, and one per added user");
    for (size_t i = 0; i < out.size(); ++i) {
        // A line is either unchanged, or it is the last original line that gained its LF before
        // the appended line. Anything else must be a line the splitter accepts and must end with
        // ":\n".
        if (i < lines.size() && out[i] == lines[i]) continue;
        if (i + 1 == lines.size() && out[i] == lines[i] + "\n") continue;  // ended before the added line
        Check(password::SplitSmbpasswdLine(out[i]).has_value() && out[i].ends_with(":\n"),
              "a rebuilt or added line has the file's layout");
    }
    return 0;
}
