// A temporary simulated appliance with a flash of one of the known boards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/sim/flash_state.hpp"
#include "sim/flash_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace velq::test {

// Builds a flash-only appliance in a temporary folder, as Appliance(FlashOnly) does. VELQ_ROOT is
// held at it for the object's whole life. env_ is initialised from dir_.Path(), so dir_ must stay
// declared before env_, since members are built in declaration order.
class SimulatedFlash {
public:
    explicit SimulatedFlash(const char* board = "standard") : env_("VELQ_ROOT", dir_.Path()) {
        auto layout = sim::flash::BoardLayout(board);
        std::string error;
        if (!layout || !sim::flash::Create(dir_.Path(), *layout, &error) ||
            !sim::flash::Populate(dir_.Path(), "test", &error)) {
            // A failed build only adds a test failure; later reads then find no flash.
            ADD_FAILURE() << "cannot create the simulated flash: " << error;
        }
    }

    const std::string& Root() const { return dir_.Path(); }
    // This is the window file's current contents. Chip reads the simulator's chip, with no sync of
    // the windows' writes.
    std::string Device(int index) const { return ReadFile(dir_.File("dev/mtd" + std::to_string(index))); }
    std::string DevicePath(int index) const { return dir_.File("dev/mtd" + std::to_string(index)); }
    std::string Log() const { return ReadFile(dir_.File("var/log/messages")); }
    std::string Chip(uint32_t address, uint32_t length) const {
        std::string bytes;
        EXPECT_TRUE(sim::flash::ReadChip(dir_.Path(), address, length, &bytes));
        return bytes;
    }
    platform::flashsim::Config State() const {
        platform::flashsim::Config config;
        std::string error;
        EXPECT_TRUE(platform::flashsim::LoadConfig(dir_.Path(), &config, &error)) << error;
        return config;
    }
    void Save(const platform::flashsim::Config& config) const {
        EXPECT_TRUE(platform::flashsim::SaveConfig(dir_.Path(), config));
    }
    void Fault(const std::string& line) const {
        std::string error;
        ASSERT_TRUE(sim::flash::AddFault(dir_.Path(), line, &error)) << error;
    }
    void Unlock(int index) const {
        auto config = State();
        // The device must exist in the saved config, since Find's result is dereferenced
        // unchecked.
        config.Find(index)->locked = false;
        Save(config);
    }

private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace velq::test
