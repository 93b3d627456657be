/*
 * Checks the shared last-error cell: setting a code returns that code, and a later successful call
 * leaves the earlier failure code in place.
 */
#include <gtest/gtest.h>

#include "velq/errors.h"
#include "velq/file.h"

namespace {

TEST(LastErrorTest, SetReturnsTheCode) {
    EXPECT_EQ(VLIBErrSet(ERR_LOCK_FAILED), ERR_LOCK_FAILED);
    EXPECT_EQ(VLIBErrGet(), ERR_LOCK_FAILED);
}

TEST(LastErrorTest, SuccessNeverClearsTheCell) {
    char text[] = "  x  ";
    EXPECT_EQ(VLIBStrTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(VLIBStrTrimSpace(text, nullptr), 1);
    EXPECT_EQ(VLIBErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
