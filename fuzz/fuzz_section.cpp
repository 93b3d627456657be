// Reads the input as a section file: the section named by its first header
// (or its first line) into a hash, and the list of all section names.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "velq/section.h"
#include "velq/strlist.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// One file in the shared fuzzing folder, rewritten for every input.
const char* FilePath() {
    static const std::string path = std::string(velq::fuzz::Folder()) + "/smb.conf";
    return path.c_str();
}

std::string SectionName(std::string_view text) {
    size_t open = text.find('[');
    size_t close = open == std::string_view::npos ? open : text.find(']', open);
    std::string_view name = close != std::string_view::npos ? text.substr(open + 1, close - open - 1)
                                                            : text.substr(0, std::min(text.find('\n'), text.size()));
    return std::string(name.substr(0, std::min<size_t>(name.size(), 256))).c_str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The line predicates on the raw bytes: the buffer ends exactly at size.
    std::string name = SectionName(text);
    int isSection = VLIBIFileIsSection(text.data(), size);
    int isName = VLIBIFileIsSectionName(text.data(), size, name.c_str());
    Check(isSection == 0 || isSection == 1);
    Check(isName == 0 || (isName == 1 && isSection == 1));

    velq::fuzz::Write(FilePath(), std::string(text));

    PVLIB_SZHASH hash = PshVLIBSzHashAlloc(0);
    PVLIB_SZLIST list = PslVLIBSzListAlloc(0);
    if (hash == nullptr || list == nullptr) std::abort();
    int keys = VLIBFileGetSection(FilePath(), name.c_str(), &hash);
    Check(keys == hash->nKey);
    int headers = VLIBFileEnumSection(FilePath(), &list);
    Check(headers == -1 || headers == list->nItem);

    PVLIB_SZLIST pair = PslVLIBSzListAlloc(0);
    if (pair == nullptr) std::abort();
    std::string line(text.substr(0, std::min(text.find('\n'), text.size())));
    int split = VLIBStrKeyValueToList(line.c_str(), &pair);
    Check(split == -1 || (split == 0 && pair->nItem == 2));

    VLIBSzListFree(pair);
    VLIBSzListFree(list);
    VLIBSzHashFree(hash);
    return 0;
}
