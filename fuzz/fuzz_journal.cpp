// The update journal as the start finds it on the disk: any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/journal.hpp"

namespace journal = velq::updater::journal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    journal::Contents contents;
    int line = 0;
    journal::ReadResult result = journal::Parse(text, &contents, &line);
    if (result == journal::ReadResult::kRead) {
        // What is acted on was checked: a run record, a backup no larger
        // than the plan tables, an absolute folder.
        if (contents.folder.empty() || contents.folder[0] != '/') __builtin_trap();
        if (contents.complete && contents.saved.empty()) __builtin_trap();
        for (const journal::Change& change : contents.changes) {
            if (change.index < -1 || change.index >= 9) __builtin_trap();
        }
    } else if (result != journal::ReadResult::kDamaged || line < 1) {
        __builtin_trap();
    }
    return 0;
}
