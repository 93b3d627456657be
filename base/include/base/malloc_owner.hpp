// Memory that C interfaces hand out or take back with malloc and free.
#pragma once

#include <cstdlib>
#include <memory>

namespace velq::base {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// malloc of `size` bytes (at least one), owned; null when it fails.
template <typename T>
MallocPtr<T> MallocOwned(size_t size) {
    return MallocPtr<T>(static_cast<T*>(std::malloc(size > 0 ? size : 1)));
}

}  // namespace velq::base
