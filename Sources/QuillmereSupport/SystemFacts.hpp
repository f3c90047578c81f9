#pragma once

#include <filesystem>
#include <string>

namespace quillmere::SystemFacts {

/// The operating system's version for display: the distribution's name from os-release
/// ("Debian GNU/Linux 12 (bookworm)") and the kernel release ("Linux 6.1.0-18-amd64").
std::string osVersion();

/// The computer's model as the firmware names it (DMI product name), or the empty text.
std::string hardwareModel();

/// Reads `key`'s value from an os-release file ("PRETTY_NAME", quotes removed); empty when absent.
std::string osReleaseValue(const std::filesystem::path& file, const std::string& key);

}  // namespace quillmere::SystemFacts
