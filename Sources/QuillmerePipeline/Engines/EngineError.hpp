#pragma once

#include <exception>
#include <string>

namespace quillmere {

/// A failure of a speech engine or of the model store: its kind, a detail for diagnostics (an
/// HTTP status, a file name, the library's message) and the Japanese text shown to the user.
class EngineError : public std::exception {
public:
    enum class Kind {
        unknownVariant,   // no such Whisper variant
        modelMissing,     // the variant is not installed
        modelDamaged,     // the installed file fails its size or hash check
        modelLoad,        // the library could not load a verified file
        download,         // the transfer failed (network, HTTP status, refused address)
        downloadDamaged,  // the transfer ended, but the file is not the published one
        audio,            // the audio file cannot be read
        engine,           // the engine failed while working
        cancelled,        // the caller asked to stop
    };

    EngineError(Kind kind, std::string detail);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    /// The user text: what failed, then the detail after ": " when there is one.
    std::string description() const { return description_; }
    /// Why a download failed, for a caller whose own text already says that it failed (the
    /// detail of `download`); the description for every other kind.
    std::string reason() const;
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Kind kind_;
    std::string detail_;
    std::string description_;
};

/// The reason of any failure after a caller's own prefix that says what failed ("言語データを
/// 入れられませんでした: "): an engine error's `reason`, anything else in `errorText::of`'s words,
/// so that neither a failure is said twice nor the system's English reaches the user.
std::string failureReason(const std::exception& error);

}  // namespace quillmere
