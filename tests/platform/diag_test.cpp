#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.hpp"
#include "velq/syslog.h"

namespace {

TEST(DiagnosticsTest, AppendsLinesUnderTheRoot) {
    velq::test::TempDir root;
    velq::test::ScopedEnv env("VELQ_ROOT", root.Path());
    VELQSysLog(LOG_ERR, "%s(%d) first %X", "op", 12, 0x2000u);
    std::string big(2000, 'x');
    VELQSysLog(LOG_ERR, "long %s end", big.c_str());

    std::string log = velq::test::ReadFile(root.File("var/log/messages"));
    size_t first = log.find("op(12) first 2000\n");
    size_t second = log.find("long " + big + " end\n");
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << "long messages are never cut";
    EXPECT_LT(first, second);
}

TEST(DiagnosticsTest, NoFileWithoutRoot) {
    velq::test::TempDir dir;
    velq::test::ScopedEnv env("VELQ_ROOT", "");
    VELQSysLog(LOG_ERR, "nothing %d", 1);
    EXPECT_FALSE(velq::test::Exists(dir.File("var/log/messages")));
}

}  // namespace
