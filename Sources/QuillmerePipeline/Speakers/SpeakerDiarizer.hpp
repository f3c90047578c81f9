#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmerePipeline/Speakers/DiarizationEngine.hpp"
#include "QuillmerePipeline/Speakers/SpeakerDiarizing.hpp"

namespace quillmere {

/// Tells the speakers of a recording apart with a diarization engine, keeping the prepared
/// engine until it is unloaded. After a failed preparation it refuses every further attempt for
/// 600 seconds (QuillmereError 30), so that the pipeline does not retry for every recording.
/// Calls run one at a time, except that a diarization runs outside the lock on the handle it
/// took, so that `unload` never waits for it.
class SpeakerDiarizer : public SpeakerDiarizing {
public:
    /// A prepared engine; it is let go when the last holder drops it.
    struct Handle {
        std::shared_ptr<DiarizationEngine> manager;
    };
    using EngineFactory = std::function<std::shared_ptr<DiarizationEngine>()>;
    using Clock = std::function<Date()>;
    /// Measures each speaker's print from the audio file and the speaker's turns.
    using Printer = std::function<std::map<std::string, std::vector<float>>(
        const std::filesystem::path&, const std::map<std::string, std::vector<TimeRange>>&)>;

    static constexpr double backOffSeconds = 600;
    static constexpr std::int64_t backOffCode = 30;

    /// The classic engine of this system, on the real clock, every print measured by
    /// `VoicePrinter`.
    explicit SpeakerDiarizer(AppPaths paths);
    /// Without a printer, the prints are the engine's own (an engine under test).
    SpeakerDiarizer(AppPaths paths, EngineFactory makeEngine, Clock clock, Printer printer = {});

    /// `VoicePrinter`'s prints with its trained model.
    static Printer voicePrinter();

    void prepare() override;
    std::shared_ptr<Handle> load();
    std::vector<DiarizedSpeaker> diarize(const std::filesystem::path& audio,
                                         const Progress& progress = {}) override;
    void unload() override;

    /// One speaker per id that has a turn (segments whose start is not before their end are
    /// skipped), ids in text order; the voice print is the engine's table entry when the table
    /// has one, else the speaker's first non-empty segment embedding, and is kept only when it is
    /// finite and not all zeros.
    static std::vector<DiarizedSpeaker> speakers(const DiarizationEngine::Result& result);

private:
    AppPaths paths_;
    EngineFactory makeEngine_;
    Clock clock_;
    Printer printer_;
    std::mutex mutex_;
    std::shared_ptr<Handle> manager_;
    std::optional<Date> failedAt_;
};

}  // namespace quillmere
