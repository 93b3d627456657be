// The resize of the partition plan on arbitrary records: it must end, match
// the one-block-at-a-time borrowing on small balances, and never accept a
// placement with overlapping partitions or one outside the flash.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "updater/plan.hpp"

namespace {

// Each record's part and file are both this name, picked by an input byte mod 8.
const char* const kNames[] = {"RedBoot", "zImage",  "rd.gz",          "AllLib.tgz",
                              "vendor",  "velqcfg", "RedBoot Config", "FIS Directory"};
// The erase block size is picked by an input byte mod 4.
const uint32_t kBlocks[] = {1, 0x1000, 0x10000, 0x20000};

void Init() {
    static bool done = [] {
        ::setenv("VELQ_ROOT", velq::fuzz::Folder(), 1);
        return true;
    }();
    (void)done;
}

// Reads big-endian, one byte at a time. Past the end it yields zero bytes, so short inputs still
// fill every record: Take(2) on {0x12} gives 0x1200.
struct Reader {
    const uint8_t* data;
    size_t size;
    uint64_t Take(size_t bytes) {
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; ++i) {
            value = value << 8 | (size > 0 ? *data : 0);
            if (size > 0) ++data, --size;
        }
        return value;
    }
};

bool Fixed(const char* name) { return BlUPDTIsFixedPartition(name) != 0; }

// Borrowing one block per step, exactly as described.
bool ReferenceBorrow(std::vector<PATCH_INFO>& r) {
    // Each record in deficit takes one unit at a time from the non-fixed other record with the
    // largest balance; index 0 is the starting candidate and keeps ties. It fails as soon as the
    // best donor has nothing positive to give. Each move is mirrored in ndelta.
    for (size_t needy = 0; needy < r.size(); ++needy) {
        while (r[needy].balance < 0) {
            size_t donor = 0;
            for (size_t i = 0; i < r.size(); ++i) {
                if (i != needy && !Fixed(r[i].part) && r[i].balance > r[donor].balance) donor = i;
            }
            if (r[donor].balance <= 0) return false;
            --r[donor].balance, --r[donor].ndelta, ++r[needy].balance, ++r[needy].ndelta;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Init();
    Reader in{data, size};
    // Bit 7 picks small mode, and the low three bits give 1 to 8 records: head 0x8B means small
    // mode with 1 + 3 = 4 records.
    uint64_t head = in.Take(1);
    bool small = (head & 0x80) != 0;  // small balances: compare with the reference
    size_t n = 1 + head % 8;
    gEraseBlockSize = kBlocks[in.Take(1) % 4];
    std::vector<PATCH_INFO> info;
    for (size_t i = 0; i < n; ++i) {
        PATCH_INFO p{};
        p.part = p.file = kNames[in.Take(1) % 8];
        p.start = static_cast<uint32_t>(in.Take(4));
        p.size = static_cast<uint32_t>(in.Take(4));
        // In small mode one byte is sign-extended to -128..127, which keeps the reference loop
        // short.
        p.balance = small ? static_cast<int8_t>(in.Take(1)) : static_cast<int32_t>(in.Take(4));
        p.fneedupdate = static_cast<uint32_t>(in.Take(1) & 1);
        info.push_back(p);
    }
    std::vector<PATCH_INFO> before = info;
    // A zeroed extra record sits past the n that are passed, and it must come back still zeroed.
    info.push_back(PATCH_INFO{});
    ::truncate((std::string(velq::fuzz::Folder()) + "/var/log/messages").c_str(), 0);
    int result = ErrUPDTAdjustPartitionSize(info.data(), static_cast<int32_t>(n));
    if (result != 0 && result != -1) abort();
    if (info[n].part != nullptr || info[n].start != 0) abort();

    if (result == 0) {
        // Accepted: within the span the partitions covered, and no overlap.
        int64_t low = INT64_MAX, high = INT64_MIN;
        for (const PATCH_INFO& p : before) {
            low = std::min<int64_t>(low, p.start);
            high = std::min<int64_t>(std::max<int64_t>(high, int64_t{p.start} + p.size), int64_t{1} << 32);
        }
        for (size_t i = 0; i < n; ++i) {
            int64_t a0 = info[i].start, a1 = a0 + info[i].size;
            if (a0 < low || a1 > high) abort();
            for (size_t j = i + 1; j < n; ++j) {
                int64_t b0 = info[j].start, b1 = b0 + info[j].size;
                // Half-open ranges [a0,a1) and [b0,b1) overlap only if both are non-empty and each
                // starts before the other ends.
                if (a0 < a1 && b0 < b1 && a0 < b1 && b0 < a1) abort();
            }
            // An accepted plan keeps fixed partitions where they were and leaves no balance
            // negative.
            if (Fixed(info[i].part) && (info[i].start != before[i].start || info[i].size != before[i].size)) abort();
            if (info[i].balance < 0) abort();
        }
    }
    if (result != 0) {
        // Refused: nothing was re-placed.
        for (size_t i = 0; i < n; ++i) {
            if (info[i].start != before[i].start || info[i].size != before[i].size) abort();
        }
    }
    if (small) {
        // Balances and ndelta must match the reference whether the call accepted or refused, and a
        // reference that fails to borrow forbids acceptance.
        std::vector<PATCH_INFO> reference = before;
        bool borrowed = ReferenceBorrow(reference);
        if (!borrowed && result == 0) abort();
        for (size_t i = 0; i < n; ++i) {
            if (info[i].balance != reference[i].balance || info[i].ndelta != reference[i].ndelta) abort();
        }
    }
    return 0;
}
