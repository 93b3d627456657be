// One update at a time: two runs would both stop the services, share the
// backup folder and write the flash.
#pragma once

#include "platform/fs.hpp"

namespace velq::updater {

// "/tmp/lock/velqupdate.lock", flocked exclusively for the life of the run.
class RunLock {
public:
    // False, with the reason in errno, when another run holds the lock or
    // the lock file cannot be opened as a regular file of its own.
    bool Acquire();

private:
    platform::Fd fd_;
};

}  // namespace velq::updater
