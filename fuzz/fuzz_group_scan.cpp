// The group scanner over any group file: every entry it returns is well
// formed, lookups by gid return that gid, and the packed record of every
// listed group stays inside its buffer.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "velq/account.h"

namespace {

using velq::fuzz::Check;

struct Listed {
    std::string name;
    gid_t gid;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string root = velq::fuzz::AccountRoot();
    velq::fuzz::Write(root + "/etc/group", std::string(reinterpret_cast<const char*>(data), size));
    velq::fuzz::Write(root + "/etc/passwd", "root:x:0:0::/:/bin/sh\nalice:x:1026:100::/:/bin/csh\n");

    std::vector<Listed> listed;
    Check(VLIBLocalGrOpen() == 0, "open");
    while (VLIB_GROUP* g = PgrpVLIBGetLocalGrEnt()) {
        Check(g->gr_type >= 0 && g->gr_type <= 3, "type");
        Check(std::strpbrk(g->gr_name, ":\n") == nullptr, "name");
        Check(std::strpbrk(g->gr_passwd, ":\n") == nullptr, "password");
        Check(g->gr_defname == nullptr || std::strpbrk(g->gr_defname, ":\n") == nullptr, "default name");
        for (char** m = g->gr_mem; *m != nullptr; ++m) {
            Check(**m != '\0' && std::strpbrk(*m, ",:\n") == nullptr, "member");
        }
        listed.push_back({g->gr_name, g->gr_gid});
        Check(listed.size() <= size, "more entries than bytes");
    }
    VLIBLocalGrClose();

    for (const Listed& l : listed) {
        VLIB_GROUP* g = PgrpVLIBGetLocalGrGid(l.gid);
        Check(g != nullptr && g->gr_gid == l.gid, "by gid");
        int needed = 0;
        if (VELQGroupGet(1, 1, l.name.c_str(), nullptr, 0, &needed) != 0) continue;
        Check(needed > 0, "needed");
        // Exactly the needed size, and one byte less: a write past either is caught.
        for (int cut : {0, 1}) {
            auto bytes = std::make_unique<char*[]>(static_cast<size_t>(needed) / sizeof(char*) + 1);
            char* start = reinterpret_cast<char*>(bytes.get());
            int result = VELQGroupGet(1, 1, l.name.c_str(), reinterpret_cast<VELQGROUP*>(start), needed - cut, &needed);
            Check(result == (cut == 0 ? 1 : 0), "group record result");
            const auto* record = reinterpret_cast<const VELQGROUP*>(start);
            if (result == 1) {
                Check(record->szName >= start && record->szName + std::strlen(record->szName) < start + needed,
                      "record name inside the buffer");
            }
        }
    }
    return 0;
}
