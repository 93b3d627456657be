// The package check knows every file the run reads: an image of either
// board's plan that it did not know could sit in a signed package unlisted
// and be written all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "lib/package_check.hpp"
#include "updater/plan.hpp"
#include "updater/run_state.hpp"

namespace {

TEST(PackageCheckFiles, EveryImageOfEitherBoardIsAFileTheCheckCovers) {
    std::span<const std::string_view> known = velq::package::RunFiles();
    for (int junior : {0, 1}) {
        UPDTIResetRunState();
        UPDTISelectBoardTables(junior);
        ASSERT_GT(gnPatchInfo, 0);
        for (int32_t i = 0; i < gnPatchInfo; ++i) {
            std::string_view file = gPatchInfo[i].file;
            EXPECT_NE(std::find(known.begin(), known.end(), file), known.end()) << file << " (junior " << junior << ")";
        }
    }
}

}  // namespace
