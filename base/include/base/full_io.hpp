// Reads and writes that finish what they were asked: a device or a pipe may
// take or hand out less than asked in one call, and a signal may interrupt it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace velq::base {

// Writes all `size` bytes; false on an error or a write that takes nothing.
// `write` stands for ::write where a test must make a device take the bytes
// in pieces.
template <typename WriteCall>
bool WriteFull(int fd, const void* data, size_t size, WriteCall write) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool WriteFull(int fd, const void* data, size_t size) { return WriteFull(fd, data, size, ::write); }

// The same at a file offset, leaving the file position alone.
inline bool PwriteFull(int fd, const void* data, size_t size, off_t offset) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Reads until `size` bytes or the end of the file; the count read, or -1.
inline ssize_t ReadFull(int fd, void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The same at a file offset, leaving the file position alone.
inline ssize_t PreadFull(int fd, void* data, size_t size, off_t offset) {
    auto* bytes = static_cast<unsigned char*>(data);
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, bytes + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Reads to the end of the file; false on an error.
inline bool ReadToEnd(int fd, std::string* out) {
    out->clear();
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace velq::base
