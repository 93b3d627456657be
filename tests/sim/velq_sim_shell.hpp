// The velq-sim tests run the tool as a user runs it: a command line through
// the shell, and a fixture with a fresh standard appliance.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/mtd.h"

namespace velq::test::simtool {

struct Result {
    int status;
    std::string output;
};

// Runs a command line (stderr joined to stdout).
inline Result Shell(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

inline Result Sim(const std::string& args) { return Shell(velq::test::SimProgram() + " " + args); }

class ApplianceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Sim("init " + root + " --board standard").status, 0); }
    TempDir dir;
    std::string root = dir.File("a");
};

// A directory entry change for VELQMTDModifyFISEntry.
inline FIS_ENTRY_UPDATE Update(const char* name, uint32_t base, uint32_t size, uint32_t length) {
    FIS_ENTRY_UPDATE update{};
    std::strncpy(update.szName, name, sizeof update.szName - 1);
    update.ulFlashBase = base;
    update.ulSize = size;
    update.ulDataLength = length;
    return update;
}

}  // namespace velq::test::simtool
