#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/Segment.hpp"

namespace quillmere {

/// A failure of the system speech engine, carrying the locale identifier the caller passed.
class TranscribeError : public std::exception {
public:
    enum class Kind { unsupportedLocale, assetsMissing };

    TranscribeError(Kind kind, std::string identifier);
    Kind kind() const { return kind_; }
    const std::string& identifier() const { return identifier_; }
    /// The case's Japanese text followed by the identifier.
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Kind kind_;
    std::string identifier_;
    std::string description_;
};

/// The system speech engine ("apple") as the pipeline and the settings call it. Implemented by
/// `SystemSpeechTranscriber`; tests use a scripted fake.
class SystemSpeechTranscribing {
public:
    using Progress = std::function<void(double)>;
    virtual ~SystemSpeechTranscribing() = default;

    /// The supported locale equivalent to the identifier; throws TranscribeError
    /// (unsupportedLocale) when there is none.
    virtual std::string resolveLocale(std::string_view identifier) const = 0;
    /// Whether the locale's recognition data is present; false for an unsupported locale.
    virtual bool assetsInstalled(std::string_view identifier) const = 0;
    /// Makes the locale's recognition data present, reporting progress and a last 1.0 when
    /// something was installed; returns at once, reporting nothing, when it already is. Throws
    /// TranscribeError.
    virtual void installAssets(std::string_view identifier, const Progress& progress = {}) = 0;
    /// The file's speech as lines in time order, without speakers. Progress (never 1.0 by
    /// itself) is each recognised stretch's end as a share of the file's length. Throws
    /// TranscribeError, or EngineError (audio, engine, cancelled).
    virtual std::vector<SegmentDraft> transcribe(const std::filesystem::path& audio,
                                                 std::string_view locale,
                                                 const Progress& progress = {},
                                                 std::stop_token stop = {}) = 0;
    /// Gives back what the engine keeps loaded between calls; an engine that keeps nothing
    /// does nothing.
    virtual void unload() {}
};

}  // namespace quillmere
