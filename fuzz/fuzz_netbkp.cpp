// The network-backup accounts from any bytes: the scrambler's inverse on any
// text (it refuses, or gives a password that scrambles back to that very
// text), the round trip of any password, and the "auth users" edit of any
// settings file, checked by what it must leave: the other lines untouched,
// the line within 127 bytes, the names added or removed, nothing changed
// after a failure.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "velq/netbkp.h"

namespace {

using velq::fuzz::Check;
using velq::fuzz::Lines;
using velq::fuzz::Read;
using velq::fuzz::UpToNul;
using velq::fuzz::Write;

// Built once per process by the static initializer: the folders under the fuzzing folder, and
// VELQ_ROOT pointing there so the library's paths land inside it. Later calls only return the
// cached path.
const std::string& Root() {
    static const std::string root = [] {
        std::string dir = velq::fuzz::Folder();
        for (const char* sub : {"/etc", "/etc.defaults", "/var", "/var/log"}) ::mkdir((dir + sub).c_str(), 0755);
        ::setenv("VELQ_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

// rfind at position 0 is only a prefix test, so a line with leading blanks or other spacing before
// "=" does not count as the auth line.
bool IsAuthLine(const std::string& line) { return line.rfind("auth users =", 0) == 0; }

// Takes everything after the first '=', splits it at commas, trims spaces, tabs, CR and LF from
// each item and drops empty ones. For example "auth users = a, ,b\n" gives {"a", "b"}. Looping
// while start <= size also visits the empty item after a trailing comma.
std::vector<std::string> Names(const std::string& line) {
    std::vector<std::string> names;
    std::string value = line.substr(line.find('=') + 1);
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string item = value.substr(start, comma - start);
        size_t first = item.find_first_not_of(" \t\r\n");
        size_t last = item.find_last_not_of(" \t\r\n");
        if (first != std::string::npos) names.push_back(item.substr(first, last - first + 1));
        start = comma + 1;
    }
    return names;
}

// The comparison ignores case, so "rsync" and "RSYNC" count as one name.
bool Holds(const std::vector<std::string>& names, const char* name) {
    for (const std::string& n : names) {
        if (::strcasecmp(n.c_str(), name) == 0) return true;
    }
    return false;
}

// The password may be up to NETBKP_PASSWD_MAX + 8 bytes and is cut at its first NUL, so lengths
// just past the limit are tried. The scrambler must succeed exactly when the length is within the
// limit, and decrypting must return that length.
void Scrambler(FuzzedDataProvider& input) {
    const std::string plain = UpToNul(input.ConsumeRandomLengthString(NETBKP_PASSWD_MAX + 8));
    std::array<char, NETBKP_SCRAMBLED_SIZE> text{};
    // Room for the longest accepted password plus its NUL.
    std::array<char, NETBKP_PASSWD_MAX + 1> back{};
    const int n = VELQStrCrypt(plain.c_str(), text.data(), static_cast<int>(text.size()));
    Check((n >= 0) == (plain.size() <= NETBKP_PASSWD_MAX), "the scrambler takes exactly 0..63 bytes");
    if (n >= 0) {
        Check(
            VELQStrDecrypt(text.data(), back.data(), static_cast<int>(back.size())) == static_cast<int>(plain.size()) &&
                plain == back.data(),
            "the round trip gives the password back");
    }

    // Any text up to 128 bytes goes to the decrypter. Whatever it accepts must scramble back to
    // the very same text, so it accepts only one spelling for each password.
    const std::string any = UpToNul(input.ConsumeRandomLengthString(128));
    const int m = VELQStrDecrypt(any.c_str(), back.data(), static_cast<int>(back.size()));
    if (m >= 0) {
        Check(VELQStrCrypt(back.data(), text.data(), static_cast<int>(text.size())) >= 0 && any == text.data(),
              "accepted text is the one the scrambler writes");
    }
}

void AuthUsers(FuzzedDataProvider& input) {
    // The picks include names differing only in case, a name holding a comma and the empty string.
    // Either name may also be null.
    static const char* const kNames[] = {"root", "admin", "rsync", "RSYNC", "bk", "a,b", ""};
    const int op = input.ConsumeIntegralInRange(0, 4);
    const char* oldName = input.ConsumeBool() ? nullptr : input.PickValueInArray(kNames);
    const char* newName = input.ConsumeBool() ? nullptr : input.PickValueInArray(kNames);
    const std::string conf = input.ConsumeRemainingBytesAsString();
    const std::string path = Root() + "/etc/rsyncd.conf";
    Write(path, conf);

    // A negative result counts as failure, and the file must then be byte-identical.
    const int result = ZavUdarurSetAuthUser(oldName, newName, op);
    const std::string after = Read(path);
    if (result < 0) {
        Check(after == conf, "a failed edit leaves the file");
        return;
    }
    std::vector<std::string> before = Lines(conf);
    std::vector<std::string> now = Lines(after);
    std::string line;
    std::vector<std::string> others;
    // Only the first line starting with "auth users =" is checked as the edited line. Any later
    // such line is treated as one of the other lines.
    for (const std::string& l : now) {
        if (IsAuthLine(l) && line.empty()) {
            line = l;
        } else {
            others.push_back(l);
        }
    }
    if (line.empty()) {
        Check(op == NETBKP_OP_DELETE && after == conf, "only a removal may leave no auth users line");
        return;
    }
    // 128 bytes includes the LF, so there are at most 127 characters before it, and the line must
    // end with its LF.
    Check(line.size() <= 128 && line.back() == '\n', "the line fits 127 bytes");
    const std::vector<std::string> names = Names(line);
    if (op != NETBKP_OP_DELETE) Check(Holds(names, newName), "an added or modified name is on the line");
    // Renaming to the same name in another case leaves the name on the line, so only a true rename
    // or a removal must drop it.
    if (op == NETBKP_OP_DELETE || (op == NETBKP_OP_MODIFY && ::strcasecmp(oldName, newName) != 0)) {
        Check(!Holds(names, oldName), "a removed or renamed name is gone");
    }
    // Every other line stays, in order; a new line comes last.
    size_t kept = 0;
    // Greedy in-order match: each original line advances kept only if it equals the next surviving
    // line, allowing an LF gained or lost at the end. Unmatched originals, such as the replaced
    // auth line, are skipped.
    for (const std::string& l : before) {
        if (kept < others.size() && (others[kept] == l || others[kept] + "\n" == l || others[kept] == l + "\n")) {
            ++kept;
        }
    }
    Check(kept == others.size(), "the other lines are untouched");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Root();
    FuzzedDataProvider input(data, size);
    // One input byte chooses which half runs, so each input tests either the scrambler or the auth
    // users edit.
    if (input.ConsumeBool()) {
        Scrambler(input);
    } else {
        AuthUsers(input);
    }
    return 0;
}
