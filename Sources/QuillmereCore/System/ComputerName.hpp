#pragma once

#include <filesystem>
#include <string>

namespace quillmere {

/// This computer's name as people know it: the pretty host name that the system keeps in
/// "/etc/machine-info" ("PRETTY_HOSTNAME"), else the process's host name.
struct ComputerName {
    static constexpr const char* machineInfo = "/etc/machine-info";

    static std::string current();
    /// The same, with the machine-info file given: a missing file or key, or a value that is
    /// blank, falls back to `gethostname()`.
    static std::string current(const std::filesystem::path& machineInfoFile);
    /// The pretty host name of a machine-info file, shell quoting and backslash escapes
    /// removed and blanks trimmed; empty when there is none.
    static std::string prettyHostName(const std::filesystem::path& machineInfoFile);
};

}  // namespace quillmere
