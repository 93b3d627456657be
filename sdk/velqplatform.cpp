// Board identification from the model id and the kernel's hardware version.
#include <cstring>
#include <string_view>

#include "lib/c_boundary.hpp"
#include "platform/fs.hpp"
#include "velq/board.h"
#include "velq/file.h"

namespace velq::sdk {
namespace {

// An empty suffix always matches; text shorter than the suffix never does.
bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsJunior() {
    char unique[100] = {};
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO_DEFAULT, "unique", unique, sizeof unique, 0) <= 0) return false;
    std::string_view model(unique);
    // Model ids under seven characters are rejected before any pattern is tried.
    if (model.size() < 7) return false;
    // A debug SDK model or an id ending in "_junior" is enough; otherwise the first line of the
    // hardware version file decides.
    if (model.starts_with("sdkdebug")) return true;
    if (EndsWith(model, "_junior")) return true;

    platform::File file(platform::Fopen(SZF_VELQ_HW_VERSION, "r"));
    if (!file) return false;
    char line[100] = {};
    // An empty or unreadable file gives false.
    if (std::fgets(line, sizeof line, file.Get()) == nullptr) return false;
    size_t length = std::strlen(line);
    // The last character read is the line's newline, whatever it is.
    if (length > 0) line[--length] = '\0';
    if (length < 2) return false;
    // True when that line, without its last character, ends in "-j".
    return EndsWith(std::string_view(line, length), "-j");
}

bool IsPPCPlatform() {
    char unique[64] = {};
    if (VLIBFileGetKeyValue(SZF_VELQ_INFO_DEFAULT, "unique", unique, sizeof unique, 0) <= 0) return false;
    std::string_view model(unique);
    // A family name found anywhere in the model id counts, not only as a prefix or suffix.
    for (std::string_view family : {"junior", "powerpc", "ppc824x"}) {
        if (model.find(family) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace
}  // namespace velq::sdk

extern "C" int BlVELQIsJunior(void) {
    return velq::CatchOutOfMemory(0, [&] { return velq::sdk::IsJunior() ? 1 : 0; });
}
extern "C" int BlVELQIsPPCPlatform(void) {
    return velq::CatchOutOfMemory(0, [&] { return velq::sdk::IsPPCPlatform() ? 1 : 0; });
}
