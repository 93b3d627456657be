// One update at a time: two runs would both stop the services, share the
// backup folder and write the flash.
#pragma once

#include <string>

#include "platform/fs.hpp"

namespace velq::updater {

// "/tmp/lock/velqupdate.lock", flocked exclusively for the life of the run.
class RunLock {
public:
    enum class Result {
        kTaken,
        kHeld,    // another run holds it
        kFailed,  // the lock could not be made or taken: Failed() says which step, errno why
    };
    Result Acquire();
    const std::string& Failed() const { return failed_; }

private:
    platform::Fd fd_;
    std::string failed_;
};

}  // namespace velq::updater
