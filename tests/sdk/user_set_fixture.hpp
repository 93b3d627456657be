// The fixture of the user request tests: an appliance with the user ftp,
// listed in groups, shares and the mail file, and the files a request may
// touch or leave behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/support/account_fixture.hpp"
#include "velq/strlist.h"
#include "velq/user_set.h"

namespace velq::test {
// Passed as the password of every Rename entry; the rename test expects this exact text in the new
// shadow line, so the request stores a password that starts with "$1$" as given instead of hashing
// it again.
inline constexpr const char* kFtpHash = "$1$salt$hash";

// Every file a request may touch, by its path below the root.
inline const std::vector<std::string> kWatched = {"etc/passwd",
                                                  "etc/shadow",
                                                  "etc/group",
                                                  "usr/velq/etc/private/smbpasswd",
                                                  "usr/velq/etc/smb.conf",
                                                  "etc/mail",
                                                  "etc/curUID.conf",
                                                  "usr/velq/etc/.htpasswd"};
// Every temporary or backup name the request could leave beside a watched file; ExpectNoLeftovers
// requires each of these to be absent after a request, whether it succeeded or was refused.
inline const std::vector<std::string> kLeftovers = {"etc/passwd.tmp",
                                                    "etc/shadow.tmp",
                                                    "etc/group.tmp",
                                                    "usr/velq/etc/private/smbpasswd.tmp",
                                                    "usr/velq/etc/smb.conf.tmp",
                                                    "etc/passwd.old",
                                                    "etc/shadow.old",
                                                    "etc/group.old",
                                                    "usr/velq/etc/private/smbpasswd.old",
                                                    "usr/velq/etc/smb.conf.old",
                                                    "etc/passwd.new",
                                                    "etc/shadow.new",
                                                    "etc/group.new",
                                                    "usr/velq/etc/private/smbpasswd.new",
                                                    "usr/velq/etc/smb.conf.new",
                                                    "etc/passwd.next",
                                                    "etc/shadow.next",
                                                    "etc/group.next",
                                                    "usr/velq/etc/private/smbpasswd.next",
                                                    "usr/velq/etc/smb.conf.next"};

// Whole days since the Unix epoch, the unit of shadow's last-change field; for example, a time of
// 1700000000 seconds gives 1700000000 / 86400 = 19675. The tests compare this with the day the
// request writes.
inline long Today() { return static_cast<long>(std::time(nullptr) / 86400); }

// An appliance with the user ftp (uid 1030), listed in groups, shares and
// the mail file, and a limit of 20 users.
class UserSetTest : public ::testing::Test {
protected:
    // Every test starts from these files, and each test overrides only the files it needs to
    // change.
    UserSetTest() {
        root_.AddUser("ftp", 1030, 100, "19000:0:99999:7:::");
        // AddUser is expected to write ftp with the home "/" as the 21-character prefix
        // "ftp:x:1030:100:ftp:/:", and the replace swaps that prefix for one with /home/ftp. If
        // the prefix were absent, find would give npos and replace would throw std::out_of_range.
        root_.Write("etc/passwd", root_.Read("etc/passwd")
                                      .replace(root_.Read("etc/passwd").find("ftp:x:1030:100:ftp:/:"), 21,
                                               "ftp:x:1030:100:ftp:/home/ftp:"));
        // staff holds ftp in the middle, between a leading and a trailing nobody, while first
        // holds ftp as its first member; the rename test relies on both layouts.
        root_.Write("etc/group",
                    std::string(kBaseGroup) + "staff:x:1001:nobody,ftp,bob,nobody\nfirst:x:1002:ftp,bob\n");
        // The rename test keeps the uid and both hex fields of this line and expects the LCT value
        // to be replaced.
        root_.Write("usr/velq/etc/private/smbpasswd",
                    "ftp:1030:AAD3B435B51404EEAAD3B435B51404EE:31D6CFE0D16AE931B73C59D7E0C089C0:[U          ]:"
                    "LCT-00000001:\n");
        // ftp appears in two user lists and also in the comment value "ftp,files"; the rename test
        // expects only the two user lists to change.
        root_.Write("usr/velq/etc/smb.conf",
                    "[share]\n\tvalid users=nobody,ftp,bob\n\tcomment=ftp,files\n\twrite list=nobody,ftp\n");
        root_.Write("etc/mail", "ftp=\"ftp@example.org\"\nbob=\"bob@example.org\"\n");
        // A limit of 20 accounts; the refusal tests rewrite this file with their own limit line.
        root_.Write("etc.defaults/velqinfo.conf", "guestsupport=\"yes\"\nmaxaccounts=\"20\"\n");
    }

    // Contents of every watched file by path; comparing snapshots taken before and after a request
    // proves that a refused request wrote nothing.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> files;
        for (const std::string& name : kWatched) files[name] = root_.Read(name);
        return files;
    }
    void ExpectNoLeftovers() const {
        for (const std::string& name : kLeftovers) {
            // lstat is used rather than stat so that a dangling symbolic link at a leftover path
            // also counts as left behind.
            struct stat st {};
            EXPECT_NE(::lstat(root_.File(name).c_str(), &st), 0) << name << " was left behind";
        }
    }
    // A line of the file that begins with the text, or empty.
    std::string LineOf(const std::string& file, const std::string& start) const {
        // The leading newline lets a match at the very start of the file be found by the same
        // "\n"+start search, and stops a match in the middle of a line.
        std::string content = "\n" + root_.Read(file);
        size_t at = content.find("\n" + start);
        if (at == std::string::npos) return {};
        // Step past the newline so that the result starts at the line itself.
        ++at;
        // For a last line without a newline, find gives npos, and npos - at as the count makes
        // substr take the rest of the text.
        return content.substr(at, content.find('\n', at) - at);
    }
    // Calls the local request on the entries and returns its result; the names the request reports
    // as failed are copied into failed before the list is freed.
    int Run(const std::vector<VELQUSERSET>& entries, std::vector<std::string>* failed = nullptr) const {
        PVLIB_SZLIST list = PslVLIBSzListAlloc(1024);
        int result = VELQUserSetLocal(entries.data(), static_cast<int>(entries.size()), &list);
        if (failed != nullptr) {
            failed->clear();
            // The items are copied out as std::string because they belong to the list, which is
            // freed just below.
            for (int i = 0; i < list->nItem; ++i) failed->emplace_back(list->pszItem[i]);
        }
        VLIBSzListFree(list);
        return result;
    }

    // The account tree that the fixture prepares and the tests read and write; each test instance
    // has its own.
    AccountRoot root_;
};

// The old name from becomes to, with kFtpHash as the password and "FTP user" as the description
// that the rename tests expect in the passwd comment field.
inline VELQUSERSET Rename(const char* from, const char* to) { return {0, from, to, kFtpHash, "FTP user", 0, nullptr}; }
// With no old name the entry creates a user, using the password "secret" and the description
// "new".
inline VELQUSERSET Create(const char* name) { return {0, nullptr, name, "secret", "new", 0, nullptr}; }

}  // namespace velq::test
