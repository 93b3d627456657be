// The files that list users by name, brought in step with the renames of a
// user request: the member lists of the group file and the access lists of
// the sharing configuration, into their temporaries.
#include <cstring>

#include "lib/fail.hpp"
#include "lib/rewrite.hpp"
#include "platform/fs.hpp"
#include "sdk/account_files.hpp"
#include "sdk/user_sets.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/password.h"
#include "velq/syslog.h"

namespace velq::account::userset {

// Splits the list on commas and swaps each element found in the map for its new name. It returns 1
// and rebuilds *changed only when at least one name really differed, 0 with *changed untouched
// when nothing did, and -1 for a null map or an empty list. For example, "ann,bob" with bob→rob
// gives "ann,rob" and 1.
int SDKIModUserInList(PVLIB_SZHASH renames, std::string_view list, std::string* changed) {
    if (renames == nullptr || list.empty()) {
        VELQSysLog(LOG_ERR,
                   "velquser: SDKIModUserInList(): Bad arguments: [pshModifyUser] = [%p]; [szUserList] = [%p]\n",
                   static_cast<void*>(renames), static_cast<const void*>(list.data()));
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::vector<std::string_view> elements = SplitFields(list, ',');
    std::vector<std::string> result;
    bool any = false;
    for (std::string_view element : elements) {
        std::string name(element);
        const char* renamed = nullptr;
        // An element that cannot be a key (not UTF-8, too long) is nobody of
        // this request.
        if (!name.empty() && GetUserText(renames, name.c_str(), &renamed) == Lookup::kFound && name != renamed) {
            name = renamed;
            any = true;
        }
        result.push_back(std::move(name));
    }
    // The caller keeps its original line when 0 comes back.
    if (!any) return 0;
    changed->clear();
    for (const std::string& name : result) {
        // An empty element is not written back, and no comma is added for it.
        if (name.empty()) continue;
        if (!changed->empty()) *changed += ",";
        *changed += name;
    }
    return 1;
}

namespace {

// Chooses which lines hold user lists and which operation name the write-failure log shows.
enum class ListFile { kGroup, kSmbConf };

// In the group file any line with a comma counts. In the sharing configuration only a line
// beginning with a tab and one of the four list keys counts, comma or not.
bool IsListLine(ListFile kind, std::string_view line) {
    if (kind == ListFile::kGroup) return line.find(',') != std::string_view::npos;
    for (std::string_view head : {"\twrite list=", "\tread list=", "\tvalid users=", "\tinvalid users="}) {
        if (line.substr(0, head.size()) == head) return true;
    }
    return false;
}

const char* OperationOf(ListFile kind) { return kind == ListFile::kGroup ? "SDKIModifyGroup" : "SDKIModifySmbConf"; }

// The file with every list element renamed through the map: 1 when a
// temporary was written, 0 when nothing changed (no temporary), -1.
int SDKIModUserInFile(PVLIB_SZHASH renames, const char* path, const char* temporary, ListFile kind, const char* point) {
    platform::File input = file::OpenExisting(path);
    // A file that is not there lists nobody.
    if (!input && !Exists(path)) return 0;
    // The file exists but could not be opened, which is an error rather than an empty list.
    if (!input) return Fail(ERR_OPEN_FAILED, kSource, __LINE__, "file open failed");
    // The temporary is asked to be removed if the rewrite fails.
    file::Rewrite out(path, temporary, file::Rewrite::OnFailure::kRemoveTemporary);
    if (!out.Create()) return Fail(ERR_OPEN_FAILED, kSource, __LINE__, "file open failed");
    file::LineBuffer buffer(file::kRemoveKeyGrowth);
    if (!buffer.Allocate()) return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "memory allocation fail");
    file::LineSource source(input.Get(), buffer);
    bool changedAny = false;
    file::ReadResult read;
    // Reads until the source stops yielding lines. Why it stopped is checked after the loop.
    while ((read = source.Next()) == file::ReadResult::kLine) {
        std::string_view bytes = source.Bytes();
        // Each line is written as this copy, which stays verbatim unless a rename replaces it.
        std::string text(bytes);
        if (IsListLine(kind, bytes)) {
            // Only the text after the first comma is renamed. The head up to and including that
            // comma is kept byte for byte. For example, "\tvalid users=ann,bob\n" with bob→rob
            // becomes "\tvalid users=ann,rob\n".
            size_t comma = bytes.find(',');
            // A matching configuration line with no comma fails the whole file. Group lines cannot
            // reach here because they only match when they contain a comma.
            if (comma == std::string_view::npos) {
                VLIBErrSet(ERR_KEY_NOT_FOUND);
                VELQSysLog(LOG_ERR,
                           "velquser: SDKIModifySmbConf(): 1 call to strsep() got [szRest] == NULL; when [szBuf] == "
                           "[%s]\n",
                           source.Text());
                return -1;
            }
            std::string_view rest = bytes.substr(comma + 1);
            std::string end;
            // Exactly one trailing whitespace byte, normally the newline, is set aside and
            // appended again after the rebuilt list. With "\r\n" the "\r" stays inside the last
            // element.
            if (!rest.empty() && std::strchr(" \t\r\n\v\f", rest.back()) != nullptr) {
                end = rest.back();
                rest.remove_suffix(1);
            }
            std::string list;
            // A line ending in a comma, with or without a newline, leaves an empty rest. The list
            // function then returns -1 and fails the file.
            int result = SDKIModUserInList(renames, rest, &list);
            if (result < 0) {
                VELQSysLog(LOG_ERR,
                           "velquser: SDKIModifySmbConf(): SDKIModUserInList() return -1; when [szBuf] = [%s]\n",
                           source.Text());
                return -1;
            }
            if (result == 1) {
                text = std::string(bytes.substr(0, comma + 1)) + list + end;
                changedAny = true;
            }
        }
        // Every line, renamed or not, goes to the temporary. WriteStep also fails when its step
        // point is set to fail.
        if (!WriteStep(out, text, point)) {
            VLIBErrSet(ERR_WRITE_FAILED);
            VELQSysLog(LOG_ERR, "velquser: %s(): fputs(szBuf, pfStreamOut) failed; [szBuf] == [%s]\n",
                       OperationOf(kind), text.c_str());
            return -1;
        }
    }
    // Separates running out of memory, other read errors and a clean end of file.
    if (read == file::ReadResult::kNoMemory)
        return Fail(ERR_OUT_OF_MEMORY, kSource, __LINE__, "memory allocation fail");
    if (read != file::ReadResult::kEnd) return Fail(ERR_READ_FAILED, kSource, __LINE__, "file read error");
    // Nothing renamed: the temporary goes, the live file stays as it is.
    if (!changedAny) return 0;
    // Any outcome other than kDone logs its cause, unlinks the temporary, sets ERR_WRITE_FAILED
    // and returns -1.
    switch (out.Finish()) {
        case file::Rewrite::Finished::kDone:
            return 1;
        case file::Rewrite::Finished::kFlushFailed:
            VELQSysLog(LOG_ERR, "velquser: SDKIModifySmbConf(): fflush(pfStreamOut) failed!\n");
            break;
        case file::Rewrite::Finished::kSyncFailed:
            VELQSysLog(LOG_ERR, "velquser: SDKIModifySmbConf(): fsync(fileno(pfStreamOut)) failed!\n");
            break;
        case file::Rewrite::Finished::kCloseFailed:
            VELQSysLog(LOG_ERR, "velquser: SDKIModifySmbConf(): VELQFClose(pfStreamOut) failed!\n");
            break;
    }
    VLIBSysUnlink(temporary);
    VLIBErrSet(ERR_WRITE_FAILED);
    return -1;
}

}  // namespace

int SDKIModifyGroup(PVLIB_SZHASH renames) {
    return SDKIModUserInFile(renames, SZF_GROUP, SZF_GROUP_TMP, ListFile::kGroup, "write-group");
}

int SDKIModifySmbConf(PVLIB_SZHASH renames) {
    return SDKIModUserInFile(renames, SZF_SMB_CONF, SZF_SMBCONF_TMP, ListFile::kSmbConf, "write-smbconf");
}

}  // namespace velq::account::userset
