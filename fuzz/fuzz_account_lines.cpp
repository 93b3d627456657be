// The passwd and shadow line splitters over any files and names: entries
// found have their fields, the packed user record lies inside its buffer
// and matches the needed size, and the files are never changed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "velq/account.h"
#include "velq/errors.h"

namespace {

using velq::fuzz::Check;

// True when the string starts at or after start and its terminating NUL lies before start + size.
// With size 10, a 1-byte string at start + 8 passes and a 2-byte one fails.
bool Inside(const char* text, const char* start, size_t size) {
    return text >= start && text + std::strlen(text) < start + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string root = velq::fuzz::AccountRoot();
    // The name is cut at its first NUL, as a C caller would see it.
    const std::string name = velq::fuzz::UpToNul(input.ConsumeRandomLengthString(80));
    const std::string mail = input.ConsumeRandomLengthString(200);
    const std::string shadowText = input.ConsumeRandomLengthString(4096);
    // passwd gets every byte left after the earlier fields.
    const std::string passwdText = input.ConsumeRemainingBytesAsString();
    velq::fuzz::Write(root + "/etc/passwd", passwdText);
    velq::fuzz::Write(root + "/etc/shadow", shadowText);
    velq::fuzz::Write(root + "/etc/mail", mail);

    if (struct passwd* pw = PpwdVLIBGetLocalPwName(name.c_str())) {
        Check(std::strchr(pw->pw_name, ':') == nullptr && std::strlen(pw->pw_dir) <= 30, "passwd entry");
    }
    if (struct passwd* pw = PpwdVLIBGetLocalSpName(name.c_str())) {
        Check(std::strchr(pw->pw_passwd, ':') == nullptr, "shadow hash");
    }
    // The first call passes no buffer and a size of 0, only to learn the size the record needs.
    int needed = 0;
    if (VELQUserGet(1, 1, name.c_str(), nullptr, 0, &needed) == 0) {
        Check(needed >= static_cast<int>(sizeof(VELQUSER)) + 5, "needed");
        // A cut of 0 gives exactly the needed size and a cut of 1 gives one byte short. Both calls
        // must report the same needed size.
        for (int cut : {0, 1}) {
            // Allocated as char* so the record is pointer-aligned. The size rounds up: needed 100
            // with 8-byte pointers gives 13 pointers, 104 bytes.
            auto words = std::make_unique<char*[]>(static_cast<size_t>(needed) / sizeof(char*) + 1);
            char* start = reinterpret_cast<char*>(words.get());
            int again = 0;
            int result = VELQUserGet(1, 1, name.c_str(), reinterpret_cast<VELQUSER*>(start), needed - cut, &again);
            Check(again == needed, "same size twice");
            if (cut == 1) {
                Check(result == -1 && VLIBErrGet() == ERR_BUF_TOO_SMALL, "short buffer");
                continue;
            }
            Check(result == 1, "filled");
            const auto* user = reinterpret_cast<const VELQUSER*>(start);
            // The bound is needed, not the rounded-up allocation, so every string must lie inside
            // the size that was asked for.
            const size_t room = static_cast<size_t>(needed);
            Check(Inside(user->szName, start, room) && Inside(user->szPasswd, start, room) &&
                      Inside(user->szDesc, start, room) && Inside(user->szMail, start, room),
                  "strings inside the record");
        }
    }
    // Its result is ignored. It runs before the file check, so a count that wrote to the files
    // would fail that check.
    VELQUserCount(1);
    Check(velq::fuzz::Read(root + "/etc/passwd") == passwdText && velq::fuzz::Read(root + "/etc/shadow") == shadowText,
          "files unchanged");
    return 0;
}
