// The one barrier every C entry point of the library and the system
// functions runs its C++ body behind: no exception crosses into a C caller,
// and an allocation that fails is the operation's failure with
// ERR_OUT_OF_MEMORY in the error cell, as a failed malloc would be.
#pragma once

#include <exception>
#include <type_traits>

#include "velq/errors.h"

namespace velq {

// `failure` is what the entry point returns when it fails.
template <class Result, class Body>
Result CatchOutOfMemory(Result failure, Body&& body) noexcept {
    try {
        return static_cast<Result>(body());
    } catch (const std::exception&) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return failure;
    }
}

// For an entry point that returns nothing.
template <class Body>
    requires std::is_void_v<std::invoke_result_t<Body>>
void CatchOutOfMemory(Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception&) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
    }
}

}  // namespace velq
