// The copy loop the passwd and shadow rewrites share
// (sdk/velquser/account_rewrite.hpp).
#include "sdk/velquser/account_rewrite.hpp"

#include "lib/fail.hpp"
#include "sdk/user_sets.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/errors.h"

namespace velq::account::userset {

// True only the first time a name's user key is marked; a name with no key, or one whose key is
// already in keys_, gives false.
bool SeenUsers::Mark(const std::string& name) {
    std::optional<std::string> key = UserKey(name.c_str());
    return key && keys_.insert(*key).second;
}

// Copies the live file into its temporary, letting UserLine rewrite each line that IsSkippedLine
// does not skip. It then calls AfterLines and appends one NewUserLine per key of add, and Finished
// turns the temporary's finish into the result.
int AccountRewrite::Run(PVLIB_SZHASH add) {
    platform::File input = file::OpenExisting(files_.live);
    if (!input) return Fail(ERR_OPEN_FAILED, kSource, __LINE__, files_.openFailed);
    file::Rewrite out(files_.live, files_.temporary, file::Rewrite::OnFailure::kRemoveTemporary);
    if (!out.Create()) return Fail(ERR_OPEN_FAILED, kSource, __LINE__, files_.createFailed);
    file::LineBuffer buffer(file::kLineGrowth);
    if (!buffer.Allocate()) return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
    file::LineSource source(input.Get(), buffer);
    file::ReadResult read;
    while ((read = source.Next()) == file::ReadResult::kLine) {
        std::string_view bytes = source.Bytes();
        // text starts as the line read, so a skipped line, or one that UserLine leaves alone, is
        // written unchanged.
        std::string text(bytes);
        if (!IsSkippedLine(bytes) && UserLine(bytes, source.Text(), text) < 0) return -1;
        if (!WriteStep(out, text, files_.point)) return CopyFailed(text);
    }
    if (read == file::ReadResult::kNoMemory)
        return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
    if (read != file::ReadResult::kEnd) return Fail(ERR_READ_FAILED, kSource, __LINE__, files_.readFailed);
    if (AfterLines() < 0) return -1;

    // Keys gives nothing only when the enumeration fails, which is reported as out of memory.
    std::optional<std::vector<std::string>> keys = Keys(add);
    if (!keys) return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "allocate memory failed");
    // StartLine is called only when there is something to append.
    if (!keys->empty() && !out.StartLine())
        return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "writing SZF_PASSWD failed");
    for (const std::string& key : *keys) {
        const VELQUSERSET* entry = nullptr;
        if (GetUserPtrByKey(add, key.c_str(), &entry) != Lookup::kFound) {
            return Fail(0, kSource, __LINE__, files_.missingEntry);
        }
        std::string text;
        if (NewUserLine(*entry, text) < 0) return -1;
        if (!WriteStep(out, text, files_.point))
            return Fail(ERR_WRITE_FAILED, kSource, __LINE__, "writing SZF_PASSWD failed");
    }
    return Finished(out.Finish());
}

}  // namespace velq::account::userset
