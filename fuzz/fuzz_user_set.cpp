// The user request on account files of any bytes and entries of any names:
// a refusal or a failure leaves passwd, shadow, group, the Windows password
// file and the sharing configuration as they were; success leaves every
// entry's name in both passwd and shadow; never a temporary left behind.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "velq/lock.h"
#include "velq/strlist.h"
#include "velq/user_set.h"

namespace {

using velq::fuzz::Check;
using velq::fuzz::Read;
using velq::fuzz::Write;

// Builds the simulated tree once per process (the static initializer runs on the first call only)
// and points VELQ_ROOT at it; the mkdir results are not checked, so a folder that already exists
// changes nothing.
const std::string& Root() {
    static const std::string root = [] {
        std::string dir = velq::fuzz::Folder();
        for (const char* sub : {"/etc", "/etc.defaults", "/tmp", "/tmp/lock", "/var", "/var/log", "/usr", "/usr/velq",
                                "/usr/velq/etc", "/usr/velq/etc/private"}) {
            ::mkdir((dir + sub).c_str(), 0755);
        }
        ::setenv("VELQ_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

// The five files the input fills and a nonzero result must leave byte for byte as written;
// before[i] holds the content of kFiles[i].
const char* const kFiles[] = {"/etc/passwd", "/etc/shadow", "/etc/group", "/usr/velq/etc/private/smbpasswd",
                              "/usr/velq/etc/smb.conf"};

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The leading newline lets the first line match like any other, and the colon keeps a name from
// matching a longer one: for content "abc:x\nab:y" and name "ab", "\nab:" is found only at the
// second line.
bool HasLineOf(const std::string& content, const std::string& name) {
    const std::string text = "\n" + content;
    return text.find("\n" + name + ":") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& root = Root();
    FuzzedDataProvider input(data, size);
    std::vector<std::string> before;
    // Each file takes up to 2048 input bytes, consumed in kFiles order, so one input always yields
    // the same files.
    for (const char* file : kFiles) {
        before.push_back(input.ConsumeRandomLengthString(2048));
        Write(root + file, before.back());
    }
    // The account limit setting gets a value from -2 to 40, written quoted on one line.
    Write(root + "/etc.defaults/velqinfo.conf",
          "maxaccounts=\"" + std::to_string(input.ConsumeIntegralInRange(-2, 40)) + "\"\n");
    Write(root + "/etc/mail", "");
    // Up to three entries; each text may be absent.
    std::vector<std::string> texts;
    // Three entries of four fields need at most 12 strings, so texts never reallocates and the
    // c_str() pointers kept in fields stay valid.
    texts.reserve(12);
    std::vector<VELQUSERSET> entries;
    const int count = input.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < count; ++i) {
        const char* fields[4];
        for (const char*& field : fields) {
            if (input.ConsumeBool()) {
                texts.push_back(input.ConsumeRandomLengthString(80));
                field = texts.back().c_str();
            } else {
                field = nullptr;
            }
        }
        // The record takes the index, the four optional texts in field order, an input-chosen
        // integer and a null pointer.
        entries.push_back({i, fields[0], fields[1], fields[2], fields[3], input.ConsumeIntegral<int>(), nullptr});
    }

    PVLIB_SZLIST failed = PslVLIBSzListAlloc(1024);
    int result = VELQUserSetLocal(entries.data(), count, &failed);
    VLIBSzListFree(failed);
    // Releases every lock file handle, so no lock taken by the call carries into the next run.
    VLIBFileLockCloseAll();

    Check(result >= -7 && result <= 0, "a result outside 0 to -7");
    // Whatever the result, no .tmp, .old, .new or .next sibling of any account file may remain.
    for (const char* file : kFiles) {
        Check(!Exists(root + file + ".tmp"), "a temporary was left");
        Check(!Exists(root + file + ".old"), "a saved copy was left");
        Check(!Exists(root + file + ".new") && !Exists(root + file + ".next"), "a commit record was left");
    }
    // A refusal or failure must leave all five files equal to the bytes written before the call.
    if (result != 0) {
        for (size_t i = 0; i < std::size(kFiles); ++i) {
            Check(Read(root + kFiles[i]) == before[i], "a refused or failed request changed a file");
        }
        return 0;
    }
    const std::string passwd = Read(root + "/etc/passwd");
    const std::string shadow = Read(root + "/etc/shadow");
    // On success each entry with a non-empty name must head a line in both passwd and shadow;
    // entries without a name are skipped.
    for (const VELQUSERSET& entry : entries) {
        if (entry.szName == nullptr || *entry.szName == '\0') continue;
        Check(HasLineOf(passwd, entry.szName), "a user of the request is not in passwd");
        Check(HasLineOf(shadow, entry.szName), "a user of the request is not in shadow");
    }
    return 0;
}
