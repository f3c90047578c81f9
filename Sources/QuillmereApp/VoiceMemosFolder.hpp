#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillmere {

/// The folder the voice-memo recordings are synced into. This system has no voice-memo folder
/// of its own: the user names one in the environment variable `QUILLMERE_VOICE_MEMOS` (for
/// example the folder a phone's recordings are copied to).
namespace VoiceMemosFolder {

constexpr const char* environmentVariable = "QUILLMERE_VOICE_MEMOS";

/// Whether the folder can be read.
enum class Access {
    ok,
    /// It exists but cannot be opened (no permission, or any other refusal).
    denied,
    /// No folder is set, or none is there: nothing to import, nothing the user must allow.
    missing,
};

/// The folder named by the environment, made absolute; absent when the variable is unset or
/// empty. Read once per process.
const std::optional<std::filesystem::path>& configured();

/// The folder named by `value` (the variable's text), made absolute; absent for an empty text.
std::optional<std::filesystem::path> fromEnvironmentValue(const char* value);

/// How a failure to open the folder reads: "no such file or directory" and "not a directory"
/// mean there is no folder; every other error number means it was refused.
Access accessForError(int errorNumber);

/// Opens the folder as a directory and closes it again.
Access check(const std::optional<std::filesystem::path>& folder);

/// The notice shown when the folder cannot be listed, for the access that was found.
std::string unreadableNotice(Access access, const std::optional<std::filesystem::path>& folder);

}  // namespace VoiceMemosFolder

}  // namespace quillmere
