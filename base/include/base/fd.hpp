// Move-only owners of a descriptor and of a stream.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace velq::base {

// Owns one descriptor, with -1 meaning none; the destructor closes it, and a move leaves the
// source at -1, so only one owner ever closes it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // The other's descriptor is taken, and it set to -1, before Reset closes the one held
        // here.
        if (this != &other) Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor to the caller, who must close it; nothing is closed here.
    int Release() { return std::exchange(fd_, -1); }
    // Any error from close is dropped here; call Close when the result matters.
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the result of close (0 or -1).
    int Close() {
        int result = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return result;
    }

private:
    int fd_ = -1;
};

// The same ownership for a stream: fclose on destruction or Reset, nullptr meaning none.
class File {
public:
    File() = default;
    explicit File(FILE* fp) : fp_(fp) {}
    File(File&& other) noexcept : fp_(std::exchange(other.fp_, nullptr)) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.fp_, nullptr));
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { Reset(); }

    FILE* Get() const { return fp_; }
    explicit operator bool() const { return fp_ != nullptr; }
    FILE* Release() { return std::exchange(fp_, nullptr); }
    void Reset(FILE* fp = nullptr) {
        if (fp_ != nullptr) std::fclose(fp_);
        fp_ = fp;
    }
    // Closes now and reports the result of fclose (0 or EOF).
    int Close() {
        int result = fp_ != nullptr ? std::fclose(fp_) : 0;
        fp_ = nullptr;
        return result;
    }

private:
    FILE* fp_ = nullptr;
};

}  // namespace velq::base
