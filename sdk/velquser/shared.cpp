// The helpers every step of the user request shares: its failure log, the
// working sets and their keys, and the tests of names and lines.
#include <sys/stat.h>

#include "lib/rewrite.hpp"
#include "platform/fs.hpp"
#include "sdk/step_points.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/errors.h"
#include "velq/syslog.h"

namespace velq::account::userset {

std::optional<std::vector<std::string>> Keys(PVLIB_SZHASH set) {
    ListOwner keys(kListSize);
    if (!keys) return std::nullopt;
    if (VLIBSzHashEnumKey(set, keys.Address()) < 0) return std::nullopt;
    std::vector<std::string> result;
    for (int i = 0; i < keys->nItem; ++i) result.emplace_back(keys->pszItem[i]);
    return result;
}

bool Given(const char* text) { return text != nullptr && *text != '\0'; }

bool Exists(const char* path) {
    struct stat st {};
    return platform::Lstat(path, &st) == 0;
}

bool IsSkippedLine(std::string_view bytes) { return bytes.empty() || bytes[0] == '\n' || bytes[0] == '#'; }

bool WriteStep(file::Rewrite& out, std::string_view bytes, const char* point) {
    return !StepFails(point) && out.Write(bytes);
}

}  // namespace velq::account::userset
