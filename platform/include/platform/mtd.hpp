// MTD partition devices and the flash driver's system calls: the kernel on
// a character device (and, for the system calls, on the appliance's own
// architecture), the flash simulator everywhere else.
#pragma once

#include <cstdint>

namespace velq::platform {

// One request on an open partition device; 0 or -1 with errno.
int MtdRequest(int fd, unsigned long request, void* arg);
// System call 401 (flash type word) and 405 (driver buffer); 0 or -1 with errno.
int SysFlashType(uint32_t* word);
int SysDriverBuffer(int reserve);

// The flash chip behind a partition device: the address of its first byte
// and its size. Only the simulated driver can tell (the board's driver has
// no request for it): false on a real device.
bool FlashChip(const char* device, uint32_t* base, uint32_t* size);

}  // namespace velq::platform
