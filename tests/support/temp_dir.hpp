// A temporary folder per test, removed when the test passes and kept (its
// path printed) when it fails, so the files can be looked at.
#pragma once

#include <string>
#include <string_view>

namespace velq::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path of a file inside the folder.
    std::string File(std::string_view name) const;

private:
    std::string path_;
};

// Whole file as bytes ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Writes bytes to a file, replacing it; throws on failure.
void WriteFile(const std::string& path, std::string_view content);
bool Exists(const std::string& path);

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool hadOld_;
};

}  // namespace velq::test
