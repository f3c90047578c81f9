/*
 * Ties a temporary folder and an environment variable to the lifetime of an object, so that a test
 * which fails or throws still puts things back.
 */
#include "Support/TempDir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quillmere::testing {

TempDir::TempDir(const std::string& prefix)
    : TempDir(prefix, std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& base) {
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the unique name over the X's in place, so `pattern` becomes the real path
    // only after this call.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        // Tells a variable that was set but empty from one that was unset.
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace quillmere::testing
