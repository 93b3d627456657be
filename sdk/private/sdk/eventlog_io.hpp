// The file steps the event log's record writer and its shrink share: opens
// and locks with the writer's bounded retries, and whole writes at an
// offset.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

#include "platform/fs.hpp"
#include "platform/replace.hpp"

namespace velq::eventlog {

// Opens with the writer's bounded retries (one attempt and ten more), only a
// regular file and never through a link: /var/log is written as root.
platform::Fd OpenWithRetries(const char* path, int flags, mode_t mode);

// The same retries for the temporary of a replacement.
bool CreateWithRetries(platform::Replacement& replacement);

// Takes the log's exclusive lock, waiting as the open does. A log replaced
// by a shrink while we waited is opened anew, so that the event never lands
// in the unlinked file. Gives up (nothing written) when another process
// still holds the lock after the last retry.
bool LockLog(platform::Fd& fd, const char* path, int openFlags);

// The whole data at the offset; a failed write is logged.
bool WriteAll(int fd, uint64_t offset, std::span<const unsigned char> data);
bool Write32(int fd, uint32_t offset, uint32_t value);

}  // namespace velq::eventlog
