// The library's two C++ helpers every layer uses: the owner of a string
// list or hash block, which must follow a block the library moved, and the
// failure helper, which fills the error cell and the log as its callers did.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "lib/container_owner.hpp"
#include "lib/fail.hpp"
#include "tests/support/account_fixture.hpp"
#include "velq/errors.h"
#include "velq/strlist.h"

namespace velq::test {
namespace {

// A block too small for what is pushed is replaced by the library: the
// owner holds the new block and frees it (the sanitizer build sees a leak
// or a double free otherwise).
TEST(ContainerOwnerTest, FollowsTheBlockTheLibraryReplaced) {
    ListOwner list(0);
    ASSERT_TRUE(list);
    const VLIB_SZLIST* first = list.Get();
    const std::string item(4096, 'x');
    ASSERT_GE(VLIBSzListPush(list.Address(), item.c_str()), 0);
    EXPECT_NE(list.Get(), first);
    ASSERT_EQ(list->nItem, 1);
    EXPECT_EQ(std::string(SzVLIBSzListGet(list.Get(), 0)), item);

    HashOwner hash(0);
    ASSERT_TRUE(hash);
    for (int i = 0; i < 200; ++i) {
        const std::string key = "key" + std::to_string(i);
        ASSERT_GE(VLIBSzHashSetValue(hash.Address(), key.c_str(), "value"), 0) << key;
    }
    EXPECT_EQ(hash->nKey, 200);
    EXPECT_STREQ(SzVLIBSzHashGetValue(hash.Get(), "key199"), "value");
}

TEST(ContainerOwnerTest, MovesAndReplacesWithoutSharingABlock) {
    HashOwner first(1024);
    ASSERT_GE(VLIBSzHashSetValue(first.Address(), "A", "1"), 0);
    HashOwner second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_STREQ(SzVLIBSzHashGetValue(second.Get(), "A"), "1");
    ASSERT_TRUE(second.Allocate(1024));
    EXPECT_EQ(SzVLIBSzHashGetValue(second.Get(), "A"), nullptr);
    second.Reset();
    EXPECT_FALSE(second);
    EXPECT_EQ(second.Get(), nullptr);
}

TEST(FailTest, SetsTheCodeAndGivesTheFailureResult) {
    VLIBErrSet(ERR_LOCK_FAILED);
    EXPECT_EQ(Fail(ERR_OPEN_FAILED), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_OPEN_FAILED);
    const char* none = Fail(ERR_NO_SUCH_USER, nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(VLIBErrGet(), ERR_NO_SUCH_USER);
}

TEST(FailTest, LogsSourceAndLineAndKeepsAnInnerCodeForZero) {
    AccountRoot root;
    VLIBErrSet(ERR_READ_FAILED);
    EXPECT_EQ(Fail(0, "sdk/velquser", 42, "write passwd failed"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_READ_FAILED);
    EXPECT_EQ(Fail(ERR_RENAME_FAILED, "sdk/velquser", 7, "rename of a temporary file failed"), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_RENAME_FAILED);
    const std::string messages = root.Messages();
    EXPECT_NE(messages.find("sdk/velquser(42): write passwd failed"), std::string::npos) << messages;
    EXPECT_NE(messages.find("sdk/velquser(7): rename of a temporary file failed"), std::string::npos) << messages;
}

}  // namespace
}  // namespace velq::test
