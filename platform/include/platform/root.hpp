// The simulation root (VELQ_ROOT): the one place that knows it.
#pragma once

#include <string>
#include <string_view>

namespace velq::platform {

// The normalised root, or empty when the program runs on the appliance.
std::string Root();

// Takes an absolute appliance path under the root. Relative paths, and paths
// already under the root, are returned unchanged, so mapping twice is safe.
std::string MapPath(std::string_view path);

// Lexical normalisation of an absolute path ("." and ".." resolved, repeated
// slashes collapsed). Relative paths are first made absolute against the
// working directory.
std::string NormalisePath(std::string_view path);

// True when no root is set, or the (already mapped) path lies inside it.
bool IsInsideRoot(std::string_view mappedPath);

// Guard for operations that change the file system: false (errno EPERM, one
// diagnostic naming the operation) when a root is set and the mapped path
// lies outside it.
bool MayModify(std::string_view mappedPath, const char* operation);

}  // namespace velq::platform
