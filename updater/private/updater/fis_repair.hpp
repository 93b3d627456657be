// Rewrites the partition directory of the junior 240K+ board at build 284.
#pragma once

#include <sys/types.h>

#include <cstddef>

int RecoverFISDirTable_240KPlus_V284();

namespace velq::updater {

// The repair with the write call supplied, so that a device taking the
// table in several partial writes can be shown to receive it whole.
using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);
int RecoverFISDirectory(WriteCall write);

}  // namespace velq::updater
