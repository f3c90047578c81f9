#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

/// One run of a program with a changed environment, its output kept in files of `folder`. A run
/// still going when the object goes away is killed by its pid.
class ProgramRun {
public:
    /// `environment`: variables to set (a value of none unsets the variable).
    ProgramRun(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::optional<std::string>>& environment,
               const std::filesystem::path& folder);
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    ~ProgramRun();

    pid_t pid() const { return pid_; }
    /// The exit status once the program ended within `seconds` (128 + n after signal n); none
    /// while it still runs.
    std::optional<int> wait(double seconds);
    bool running();
    void signal(int number);
    std::string output() const;
    std::string errors() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

/// Width and height of a PNG file; none when it is not one.
std::optional<std::pair<int, int>> pngSize(const std::filesystem::path& file);

}  // namespace quillmere::testing
