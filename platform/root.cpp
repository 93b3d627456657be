/*
 * Finds the simulation root in the VELQ_ROOT environment variable and maps appliance paths beneath
 * it. Root normalises the variable's text and caches the result for that exact text; it treats an
 * unset, empty or "/" value as no root. MapPath prefixes absolute paths with the root, and
 * MayModify logs a refusal and sets EPERM for a path whose normalised form lies outside it.
 * NormalisePath works only on text: it does not follow links.
 */
#include "platform/root.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "velq/syslog.h"

namespace velq::platform {
namespace {

std::string CurrentDirectory() {
    std::string dir(256, '\0');
    // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles from 256 bytes
    // until the path fits; any other error falls back to "/".
    while (getcwd(dir.data(), dir.size()) == nullptr) {
        if (errno != ERANGE) return "/";
        dir.resize(dir.size() * 2);
    }
    // The buffer is larger than the path, so cut it back to the terminating NUL.
    dir.resize(std::char_traits<char>::length(dir.c_str()));
    return dir;
}

// Tests change VELQ_ROOT between cases, so the cache is keyed on the raw text.
struct RootCache {
    std::string raw;
    std::string normalised;
    bool valid = false;
};

}  // namespace

std::string NormalisePath(std::string_view path) {
    std::string absolute;
    if (path.empty() || path.front() != '/') {
        absolute = CurrentDirectory();
        absolute += '/';
    }
    absolute += path;

    std::vector<std::string_view> parts;
    std::string_view rest = absolute;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the top stays at the top: "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    // With "/x" as the working directory, "a/./b/../c" becomes "/x/a/c"; a path with nothing left
    // becomes "/".
    return out.empty() ? "/" : out;
}

std::string Root() {
    static RootCache cache;
    const char* env = std::getenv("VELQ_ROOT");
    std::string_view raw = env ? env : "";
    // The cache is rebuilt whenever the variable's text changes.
    if (!cache.valid || cache.raw != raw) {
        cache.raw = raw;
        cache.normalised = raw.empty() ? std::string{} : NormalisePath(raw);
        // A root of "/" maps nothing, so it counts as no root.
        if (cache.normalised == "/") cache.normalised.clear();
        cache.valid = true;
    }
    return cache.normalised;
}

static bool IsUnder(std::string_view path, std::string_view root) {
    // The match must end at a component boundary: the root "/sim" covers "/sim" and "/sim/dev" but
    // not "/simx".
    return path.size() >= root.size() && path.substr(0, root.size()) == root &&
           (path.size() == root.size() || path[root.size()] == '/');
}

std::string MapPath(std::string_view path) {
    std::string root = Root();
    // Relative paths and paths already under the root are returned unchanged, so mapping a path
    // twice adds the root only once. With root "/sim", "/etc/x" becomes "/sim/etc/x".
    if (root.empty() || path.empty() || path.front() != '/' || IsUnder(path, root)) {
        return std::string(path);
    }
    return root + std::string(path);
}

bool IsInsideRoot(std::string_view mappedPath) {
    std::string root = Root();
    // The path is normalised first, so "/sim/../etc" is judged as "/etc".
    return root.empty() || IsUnder(NormalisePath(mappedPath), root);
}

bool MayModify(std::string_view mappedPath, const char* operation) {
    if (IsInsideRoot(mappedPath)) return true;
    VELQSysLog(LOG_ERR, "%s(%d) refused %s outside the simulation root: %.*s", "root", __LINE__, operation,
               static_cast<int>(mappedPath.size()), mappedPath.data());
    errno = EPERM;
    return false;
}

}  // namespace velq::platform
