#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "Support/AudioFixtures.hpp"

namespace quillmere::testing {

/// A short 16 kHz mono WAV file; files of different `frequency` have different content.
inline void writeToneFile(const std::filesystem::path& path, double frequency,
                          double seconds = 1.0) {
    std::filesystem::create_directories(path.parent_path());
    writeWav(path, tone(seconds, 16000, frequency, 0.3f), 16000, 1);
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/// The regular files anywhere below a folder.
inline int filesBelow(const std::filesystem::path& dir) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
        count += entry.is_regular_file() ? 1 : 0;
    return count;
}

}  // namespace quillmere::testing
