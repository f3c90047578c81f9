#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "QuillmereCore/Text/Json.hpp"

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

    /// The version the file gives: "version" (or the older key "CFBundleShortVersionString").
    std::optional<std::string> givenVersion() const;
    /// The version shown to the user: the file's, else the built-in version.
    std::string version() const;
    /// The build number: "build" (or the older key "CFBundleVersion"), when the file gives one.
    std::optional<std::string> build() const;
    /// The installed copy's identifier: "id" (or the older key "CFBundleIdentifier"). Only an
    /// installed copy carries one.
    std::optional<std::string> id() const;
    /// `version`, followed by "（ビルド <build>）" when there is a build.
    std::string versionText() const;

    /// Reads the file at `path`; an empty object when it is missing, unreadable or not a JSON
    /// object.
    static AppInfo load(const std::filesystem::path& path);
    /// The information file beside the running executable.
    static std::filesystem::path besideProgram();
};

}  // namespace quillmere
