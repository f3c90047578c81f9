#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

/// The open panels of the applications: one that picks several audio files or folders at
/// once, and one that picks exactly one folder. Each shows `message` and returns what the user
/// confirmed, or nothing when the panel was cancelled. Tests put answers of their own here.
struct FileChooser {
    std::function<std::optional<std::vector<std::filesystem::path>>(const std::string& message)>
        files;
    std::function<std::optional<std::filesystem::path>(const std::string& message)> folder;

    /// Modal Qt file dialogs (never the desktop's native ones, which cannot pick files and
    /// folders together); the files panel lists only names that match `nameFilter` ("音声ファイル
    /// (*.wav *.m4a)") when one is given, and every file otherwise.
    static FileChooser qt(const QString& nameFilter = {});
};

}  // namespace quillmere
