#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "QuillmereCore/Json.hpp"

namespace quillmere {

/// The application's information file: a small JSON object beside the program
/// ("Quillmere.info.json" next to the executable) that carries what a packager sets for one build
/// and nothing of it is built into the program: the version texts, the problem-report service
/// ("QMServiceURL") and the update feed with its signing key. A missing or unreadable file reads as
/// an empty object, so every feature that needs a value stays inert.
struct AppInfo {
    Json values = Json::object();

    /// The key of the update feed's address.
    static constexpr const char* updateFeedKey = "QMUpdateFeedURL";
    /// The key of the update feed's Ed25519 public key (Base64 of the 32 raw bytes).
    static constexpr const char* updatePublicKeyKey = "QMUpdatePublicKey";

    /// The value of `key` when it is a text.
    std::optional<std::string> text(const std::string& key) const;

    /// The version shown to the user: "CFBundleShortVersionString", else the built-in version.
    std::string version() const;
    /// "CFBundleVersion", when the file gives one.
    std::optional<std::string> build() const;
    /// `version`, followed by "（ビルド <build>）" when there is a build.
    std::string versionText() const;

    /// Reads the file at `path`; an empty object when it is missing, unreadable or not a JSON
    /// object.
    static AppInfo load(const std::filesystem::path& path);
    /// The information file beside the running executable.
    static std::filesystem::path besideProgram();
};

}  // namespace quillmere
