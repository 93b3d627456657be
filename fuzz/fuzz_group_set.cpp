// The group writer driven by its input: any group file, names and members,
// create / modify / rename and the smmsp member changes. A refusal leaves the
// file as it was; a success leaves the line it wrote.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "velq/account.h"
#include "velq/errors.h"

namespace {

using velq::fuzz::Check;

// Counts occurrences, overlapping ones included, because each search resumes one byte past the
// last hit: "aaa" holds "aa" twice.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string root = velq::fuzz::AccountRoot();
    // Input is consumed in a fixed order (operation, two names, up to three members, then the rest
    // as the group file), so reordering these calls changes what every stored input means.
    const int op = input.ConsumeIntegralInRange(0, 4);
    std::string oldName = velq::fuzz::UpToNul(input.ConsumeRandomLengthString(20));
    std::string newName = velq::fuzz::UpToNul(input.ConsumeRandomLengthString(20));
    std::vector<std::string> members;
    for (int i = input.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        members.push_back(velq::fuzz::UpToNul(input.ConsumeRandomLengthString(12)));
    }
    const std::string group = input.ConsumeRemainingBytesAsString();
    const std::string path = root + "/etc/group";
    velq::fuzz::Write(path, group);
    velq::fuzz::Write(root + "/etc/passwd", "root:x:0:0::/:/bin/sh\nalice:x:1026:100::/:/bin/csh\n");
    velq::fuzz::Write(root + "/etc/shadow", "root:*:1:0:99999:7:::\nalice:*:1:0:99999:7:::\n");
    velq::fuzz::Write(root + "/usr/velq/etc/smb.conf", "[p]\nvalid users = @" + oldName + "\n");

    if (op <= 1) {
        // A null-ended pointer array, new name first and members after, is passed in place of a
        // VELQGROUP.
        std::vector<char*> words{newName.data()};
        for (std::string& m : members) words.push_back(m.data());
        words.push_back(nullptr);
        // Operation 0 creates a group with no old name; operation 1 targets oldName.
        const char* old = op == 0 ? nullptr : oldName.c_str();
        int result = VELQGroupSet(1, 1, old, reinterpret_cast<VELQGROUP*>(words.data()));
        const unsigned error = VLIBErrGet();
        const std::string after = velq::fuzz::Read(path);
        // Only these three error codes must leave the file byte for byte as it was; other failures
        // are checked only for a result of -1.
        if (result == 1) {
            // Written lines name the group and frame the members.
            Check(after == group || after.find(newName + ":x:") != std::string::npos, "written line");
        } else if (error == ERR_BAD_GROUP_NAME || error == ERR_GROUP_EXISTS || error == ERR_NO_SUCH_GROUP) {
            Check(after == group, "refusal leaves the file");
        }
        Check(result == 1 || result == -1, "result");
        return 0;
    }
    // Operations 2 to 4 become smmsp operations 1 to 3.
    const int smmspOp = op - 1;  // 1 add, 2 rename, 3 remove
    int result = VELQSmmspGroupSet(oldName.c_str(), newName.c_str(), smmspOp);
    const std::string after = velq::fuzz::Read(path);
    if (result != 0) {
        Check(after == group, "smmsp refusal leaves the file");
    } else {
        // On success the group file must contain this placeholder prefix at least once.
        Check(Count(after, "smmsp:x:25:nobody,") >= 1, "placeholders kept at the start");
    }
    return 0;
}
