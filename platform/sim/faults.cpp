/*
 * Parses fault lines for the flash simulation into Fault values. The first word picks the kind
 * (fail, cut, corrupt, flashtype or buffer), and the remaining words are checked against that
 * kind's usage. A failure returns nothing and puts its reason in the caller's string. The
 * operation table decides which operations a fail fault or a cut may name, and it also supplies
 * the names that OperationName and DescribeCut print.
 */
#include "platform/sim/faults.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/sim/flash_state.hpp"
#include "platform/sim/state_file.hpp"

namespace velq::platform::flashsim {
namespace {

struct OperationEntry {
    std::string_view name;
    Operation op;
    bool faultable;  // a fail fault's target
    bool cuttable;   // a cut's target
};
// "write" can only be cut, never failed. The last three entries can be neither, so they serve only
// as names for OperationName.
constexpr OperationEntry kOperations[] = {
    {"open", Operation::Open, true, false},
    {"getinfo", Operation::GetInfo, true, false},
    {"erase", Operation::Erase, true, true},
    {"lock", Operation::Lock, true, false},
    {"unlock", Operation::Unlock, true, false},
    {"setgeometry", Operation::SetGeometry, true, true},
    {"modifyentry", Operation::ModifyEntry, true, true},
    {"msysformat", Operation::MsysFormat, true, true},
    {"msyspartition", Operation::MsysPartition, true, true},
    {"msysreport", Operation::MsysReport, true, true},
    {"dd", Operation::Dd, true, true},
    {"write", Operation::Write, false, true},
    {"readopen", Operation::ReadOpen, false, false},
    {"buffer-reserve", Operation::BufferReserve, false, false},
    {"buffer-release", Operation::BufferRelease, false, false},
};

constexpr std::pair<CutMoment, std::string_view> kMoments[] = {
    {CutMoment::NotBegun, "notbegun"},
    {CutMoment::Torn, "torn"},
    {CutMoment::Done, "done"},
};

// The flag picks the table column: "write" parses for a cut but not for a fail fault.
std::optional<Operation> ParseOperation(std::string_view name, bool cut) {
    for (const auto& entry : kOperations) {
        if ((cut ? entry.cuttable : entry.faultable) && entry.name == name) return entry.op;
    }
    return std::nullopt;
}

std::optional<long> ParseNth(std::string_view text) {
    // "*" means every occurrence and is stored as 0. An explicit 0 is refused, so 0 can only mean
    // "*".
    if (text == "*") return 0;
    auto value = sim::ParseNumber(text);
    if (!value || *value == 0) return std::nullopt;
    return static_cast<long>(*value);
}

}  // namespace

std::string_view OperationName(Operation op) {
    for (const auto& entry : kOperations) {
        if (entry.op == op) return entry.name;
    }
    return {};
}

std::string_view CutMomentName(CutMoment moment) {
    for (const auto& [m, name] : kMoments) {
        if (m == moment) return name;
    }
    return {};
}

std::string DescribeCut(const Fault& cut) {
    long n = cut.nth;
    // The teens take "th": 1 gives "1st", 12 "12th", 22 "22nd", 113 "113th".
    const char* suffix = n % 100 >= 11 && n % 100 <= 13 ? "th"
                         : n % 10 == 1                  ? "st"
                         : n % 10 == 2                  ? "nd"
                         : n % 10 == 3                  ? "rd"
                                                        : "th";
    // An example result: "the 3rd erase of /dev/mtd2, torn".
    return "the " + std::to_string(n) + suffix + " " + std::string(OperationName(cut.op)) + " of /dev/mtd" +
           std::to_string(cut.device) + ", " + std::string(CutMomentName(cut.moment));
}

std::optional<Fault> ParseFault(std::string_view line, std::string* error) {
    auto words = sim::Words(line);
    // error may be null for callers that only need a yes or no.
    auto fail = [&](const std::string& why) -> std::optional<Fault> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (words.empty()) return fail("empty fault");
    Fault fault;
    // after= is taken only as the last word of a fail, corrupt or cut line. It is removed before
    // the word counts below are checked.
    if (words.back().starts_with("after=") && (words[0] == "fail" || words[0] == "corrupt" || words[0] == "cut")) {
        auto after = sim::ParseNumber(words.back().substr(6));
        if (!after) return fail("bad " + std::string(words.back()));
        fault.after = static_cast<long>(*after);
        words.pop_back();
    }
    std::string_view kind = words[0];
    if (kind == "fail") {
        fault.kind = FaultKind::Fail;
        // The errno word is optional; without it, error keeps the Fault's default.
        if (words.size() < 4 || words.size() > 5) return fail("usage: fail OP DEVICE NTH [ERRNO]");
        auto op = ParseOperation(words[1], false);
        if (!op) return fail("unknown operation: " + std::string(words[1]));
        fault.op = *op;
        auto device = ParseDevice(words[2]);
        if (!device) return fail("bad device: " + std::string(words[2]));
        fault.device = *device;
        auto nth = ParseNth(words[3]);
        if (!nth) return fail("bad count (a number from 1, or *): " + std::string(words[3]));
        fault.nth = *nth;
        if (words.size() == 5) {
            auto err = sim::ParseErrno(words[4]);
            if (!err) return fail("bad errno: " + std::string(words[4]));
            fault.error = *err;
        }
        return fault;
    }
    if (kind == "cut") {
        fault.kind = FaultKind::Cut;
        if (words.size() != 5) return fail("usage: cut OP DEVICE NTH notbegun|torn|done");
        auto op = ParseOperation(words[1], true);
        if (!op) return fail("not an operation a cut can strike: " + std::string(words[1]));
        fault.op = *op;
        auto device = ParseDevice(words[2]);
        if (!device) return fail("bad device: " + std::string(words[2]));
        fault.device = *device;
        // A power cut happens once: every NTH would be meaningless.
        auto nth = words[3] == "*" ? std::nullopt : ParseNth(words[3]);
        if (!nth) return fail("bad count (a number from 1): " + std::string(words[3]));
        fault.nth = *nth;
        // The moment must exactly match one of the names in kMoments.
        auto moment = std::find_if(std::begin(kMoments), std::end(kMoments),
                                   [&](const auto& entry) { return entry.second == words[4]; });
        if (moment == std::end(kMoments)) return fail("bad moment (notbegun, torn or done): " + std::string(words[4]));
        fault.moment = moment->first;
        return fault;
    }
    if (kind == "corrupt") {
        fault.kind = FaultKind::Corrupt;
        if (words.size() < 3 || words.size() > 4) return fail("usage: corrupt DEVICE OFFSET [NTH]");
        auto device = ParseDevice(words[1]);
        if (!device) return fail("bad device: " + std::string(words[1]));
        fault.device = *device;
        auto offset = sim::ParseNumber(words[2]);
        if (!offset) return fail("bad offset: " + std::string(words[2]));
        // The byte offset is kept in value, the same field a flashtype line uses for its word.
        fault.value = *offset;
        // Without NTH, nth keeps the Fault's default.
        if (words.size() == 4) {
            auto nth = ParseNth(words[3]);
            if (!nth) return fail("bad count: " + std::string(words[3]));
            fault.nth = *nth;
        }
        return fault;
    }
    if (kind == "flashtype" || kind == "buffer") {
        fault.kind = kind == "buffer" ? FaultKind::Buffer : FaultKind::FlashType;
        // "errno E" makes either kind answer with that error.
        if (words.size() == 3 && words[1] == "errno") {
            auto err = sim::ParseErrno(words[2]);
            if (!err) return fail("bad errno: " + std::string(words[2]));
            fault.error = *err;
            return fault;
        }
        // "ok" is accepted only for buffer. flashtype instead takes a number, which it answers
        // with as a success.
        if (words.size() == 2 && fault.kind == FaultKind::Buffer && words[1] == "ok") {
            fault.answerOk = true;
            return fault;
        }
        if (words.size() == 2 && fault.kind == FaultKind::FlashType) {
            auto word = sim::ParseNumber(words[1]);
            if (!word) return fail("bad flash type word: " + std::string(words[1]));
            fault.value = *word;
            fault.answerOk = true;
            return fault;
        }
        return fail(fault.kind == FaultKind::Buffer ? "usage: buffer ok | buffer errno ERRNO"
                                                    : "usage: flashtype WORD | flashtype errno ERRNO");
    }
    return fail("unknown fault kind: " + std::string(kind));
}

// This checks a line without keeping the fault it describes.
bool ParseFaultLine(std::string_view line, std::string* error) { return ParseFault(line, error).has_value(); }

}  // namespace velq::platform::flashsim
