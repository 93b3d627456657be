// The one shape of the passwd and shadow rewrites: every line of the live
// file copied into the temporary, the lines of the users being modified
// rewritten on the way, the users being created appended in the add set's
// order, the temporary finished. The files differ only in their lines.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "lib/rewrite.hpp"
#include "velq/strlist.h"
#include "velq/user_set.h"

namespace velq::account::userset {

// The users of the modify set met in a file: each must have exactly one
// line there, or the rewrite would leave two lines or none for one user.
class SeenUsers {
public:
    bool Mark(const std::string& name);
    int Count() const { return static_cast<int>(keys_.size()); }

private:
    std::set<std::string> keys_;
};

class AccountRewrite {
public:
    // The files and the texts of the failures that differ between them.
    struct Files {
        const char* live;
        const char* temporary;
        const char* openFailed;    // the live file cannot be opened
        const char* createFailed;  // nor the temporary created
        const char* readFailed;
        const char* missingEntry;  // a key of the add set without its entry
        const char* point;         // the step point of every write
    };

    explicit AccountRewrite(const Files& files) : files_(files) {}
    virtual ~AccountRewrite() = default;
    AccountRewrite(const AccountRewrite&) = delete;
    AccountRewrite& operator=(const AccountRewrite&) = delete;

    // 1 when the temporary is written; -1 with it removed.
    int Run(PVLIB_SZHASH add);

protected:
    // A line that is no comment: `text`, the line as read, becomes the new
    // line when the request changes its user. `lineText` is the line as a C
    // string, for the messages. 0, or -1 on failure.
    virtual int UserLine(std::string_view bytes, const char* lineText, std::string& text) = 0;
    // The line copied from the live file could not be written.
    virtual int CopyFailed(const std::string& text) = 0;
    // After the live file's last line: 0, or -1.
    virtual int AfterLines() { return 0; }
    // The line of a user being created: 0, or -1.
    virtual int NewUserLine(const VELQUSERSET& entry, std::string& text) = 0;
    // The result from how the temporary was finished.
    virtual int Finished(file::Rewrite::Finished how) = 0;

    SeenUsers seen_;

private:
    Files files_;
};

}  // namespace velq::account::userset
