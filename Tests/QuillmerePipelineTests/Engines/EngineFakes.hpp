#pragma once

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmerePipeline/Speakers/SpeakerDiarizing.hpp"
#include "QuillmerePipeline/Engines/SpeechDetecting.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscribing.hpp"
#include "QuillmerePipeline/Engines/WhisperTranscribing.hpp"

namespace quillmere::testing {

/// Scripted engines for the pipeline's tests. Each answers from what the test put in its
/// tables (by file name, the last path component), records every call, and reports the progress
/// it was given; a file without an entry gives the default answer (an empty list). Set `failure`
/// entries to make a call throw. All members may be read and changed between calls; calls may
/// come from any thread.

/// Replies of one scripted call: the lines, or an error to throw.
template <class T> struct Scripted {
    std::map<std::string, T> replies;
    std::map<std::string, std::exception_ptr> failures;
    std::vector<std::string> calls;  // file names, in call order

    T answer(const std::filesystem::path& file) {
        const auto name = file.filename().string();
        calls.push_back(name);
        if (auto f = failures.find(name); f != failures.end())
            std::rethrow_exception(f->second);
        if (auto r = replies.find(name); r != replies.end())
            return r->second;
        return T{};
    }
};

/// Answers like the real system speech engine here: it knows the locales the settings offer,
/// but only "en-US" works without the language data; every other locale needs `languageData`
/// (a download, which `installAssets` stands in for) and fails with assetsMissing without it.
class FakeSystemSpeechTranscriber : public SystemSpeechTranscribing {
public:
    /// Locales it supports; others throw unsupportedLocale.
    std::vector<std::string> supported{"ja-JP", "en-US", "en-GB"};
    /// Whether the multilingual language data is installed.
    bool languageData = false;
    Scripted<std::vector<SegmentDraft>> files;
    std::vector<double> progressToReport;  // reported in order before the answer
    std::vector<std::string> localesAsked;
    int installs = 0;

    std::string resolveLocale(std::string_view identifier) const override {
        for (const auto& s : supported)
            if (s == identifier)
                return s;
        throw TranscribeError(TranscribeError::Kind::unsupportedLocale, std::string(identifier));
    }
    bool assetsInstalled(std::string_view identifier) const override {
        std::lock_guard lock(mutex_);
        try {
            return resolveLocale(identifier) == "en-US" || languageData;
        } catch (const TranscribeError&) {
            return false;
        }
    }
    void installAssets(std::string_view identifier, const Progress& progress = {}) override {
        resolveLocale(identifier);
        std::lock_guard lock(mutex_);
        if (assetsInstalled(identifier))
            return;
        ++installs;
        if (progress)
            progress(1.0);
        languageData = true;
    }
    std::vector<SegmentDraft> transcribe(const std::filesystem::path& audio,
                                         std::string_view locale, const Progress& progress = {},
                                         std::stop_token = {}) override {
        std::lock_guard lock(mutex_);
        localesAsked.emplace_back(locale);
        auto lines = files.answer(audio);
        if (!assetsInstalled(resolveLocale(locale)))
            throw TranscribeError(TranscribeError::Kind::assetsMissing, std::string(locale));
        if (progress)
            for (double f : progressToReport)
                progress(f);
        return lines;
    }

private:
    mutable std::recursive_mutex mutex_;
};

class FakeSpeechDetector : public SpeechDetecting {
public:
    Scripted<std::vector<TimeRange>> files;

    std::vector<TimeRange> detect(const std::filesystem::path& audio) override {
        std::lock_guard lock(mutex_);
        return files.answer(audio);
    }

private:
    std::mutex mutex_;
};

class FakeWhisperTranscriber : public WhisperTranscribing {
public:
    struct Call {
        std::string file, locale, variant;
        bool operator==(const Call&) const = default;
    };
    Scripted<std::vector<SegmentDraft>> files;
    /// Progress reported before the answer; a last 1.0 follows, as the real engine does.
    std::vector<double> progressToReport{0.5};
    std::vector<Call> calls;
    std::optional<std::string> loadedVariant;
    int loads = 0;
    int unloads = 0;

    std::vector<SegmentDraft> transcribe(const std::filesystem::path& audio,
                                         std::string_view locale, std::string_view variant,
                                         const Progress& progress = {},
                                         std::stop_token stop = {}) override {
        std::lock_guard lock(mutex_);
        calls.push_back({audio.filename().string(), std::string(locale), std::string(variant)});
        if (loadedVariant != variant) {
            loadedVariant = std::string(variant);
            ++loads;
        }
        auto lines = files.answer(audio);
        if (stop.stop_requested())
            throw std::runtime_error("cancelled");
        if (progress) {
            for (double f : progressToReport)
                progress(f);
            progress(1.0);
        }
        return lines;
    }
    void unload() override {
        std::lock_guard lock(mutex_);
        if (loadedVariant)
            ++unloads;
        loadedVariant.reset();
    }

private:
    std::recursive_mutex mutex_;
};

class FakeSpeakerDiarizer : public SpeakerDiarizing {
public:
    Scripted<std::vector<DiarizedSpeaker>> files;
    /// Thrown by `prepare` and `diarize` while set (for example the back-off error).
    std::exception_ptr prepareFailure;
    int prepares = 0;
    int unloads = 0;
    bool loaded = false;

    void prepare() override {
        std::lock_guard lock(mutex_);
        ++prepares;
        if (prepareFailure)
            std::rethrow_exception(prepareFailure);
        loaded = true;
    }
    std::vector<DiarizedSpeaker> diarize(const std::filesystem::path& audio,
                                         const Progress& progress = {}) override {
        std::lock_guard lock(mutex_);
        if (!loaded)
            prepare();
        auto speakers = files.answer(audio);
        if (progress) {
            progress(0.5);
            progress(1.0);
        }
        return speakers;
    }
    void unload() override {
        std::lock_guard lock(mutex_);
        ++unloads;
        loaded = false;
    }

private:
    std::recursive_mutex mutex_;
};

}  // namespace quillmere::testing
