#pragma once

#include <filesystem>
#include <string>

namespace quillmere::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it when the
/// object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quillmere-test");
    /// The same in `base` instead of the system's temporary folder.
    TempDir(const std::string& prefix, const std::filesystem::path& base);

    /// Where a fixture keeps its local sockets: a socket's path holds at most 107 bytes, which a
    /// long TMPDIR alone can take, so such folders stand in /tmp whatever TMPDIR says.
    static std::filesystem::path socketBase() { return "/tmp"; }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return path_ / child;
    }

private:
    std::filesystem::path path_;
};

/// Sets an environment variable for the lifetime of the object and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // nullptr unsets
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace quillmere::testing
