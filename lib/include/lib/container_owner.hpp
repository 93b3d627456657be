// The one owner of a string list or string hash block (velq/strlist.h) on
// the C++ side: freed on every path; the operations that may move the block
// (push, insert, set, split, enumerate, section reads) take Address().
#pragma once

#include <utility>

#include "velq/strlist.h"

namespace velq {

namespace container_detail {

inline VLIB_SZLIST* Allocate(VLIB_SZLIST*, int size) { return PslVLIBSzListAlloc(size); }
inline VLIB_SZHASH* Allocate(VLIB_SZHASH*, int size) { return PshVLIBSzHashAlloc(size); }
inline void Free(VLIB_SZLIST* block) { VLIBSzListFree(block); }
inline void Free(VLIB_SZHASH* block) { VLIBSzHashFree(block); }

}  // namespace container_detail

template <typename Block>
class ContainerOwner {
public:
    ContainerOwner() = default;
    // A block of `size` bytes; empty when the allocation fails.
    explicit ContainerOwner(int size) : block_(container_detail::Allocate(static_cast<Block*>(nullptr), size)) {}
    ~ContainerOwner() { Reset(); }
    ContainerOwner(ContainerOwner&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    ContainerOwner& operator=(ContainerOwner&& other) noexcept {
        if (this != &other) {
            Reset();
            block_ = std::exchange(other.block_, nullptr);
        }
        return *this;
    }
    ContainerOwner(const ContainerOwner&) = delete;
    ContainerOwner& operator=(const ContainerOwner&) = delete;

    // A fresh block of `size` bytes in place of the one held; false when
    // the allocation fails.
    bool Allocate(int size) {
        Reset();
        block_ = container_detail::Allocate(static_cast<Block*>(nullptr), size);
        return block_ != nullptr;
    }
    void Reset() {
        if (block_ != nullptr) container_detail::Free(block_);
        block_ = nullptr;
    }

    Block* Get() const { return block_; }
    Block* operator->() const { return block_; }
    explicit operator bool() const { return block_ != nullptr; }
    // For the operations that may replace the block.
    Block** Address() { return &block_; }

private:
    Block* block_ = nullptr;
};

using ListOwner = ContainerOwner<VLIB_SZLIST>;
using HashOwner = ContainerOwner<VLIB_SZHASH>;

}  // namespace velq
