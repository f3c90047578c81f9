// The transcription stages: the first usable engine at once, the others in the extra stage.

#include "QuillmerePipeline/Pipeline/Pipeline.hpp"

#include <chrono>

#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmerePipeline/Engines/EngineInfo.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmerePipeline/Engines/WhisperTranscriber.hpp"
#include "QuillmerePipeline/Pipeline/FailureText.hpp"
#include "QuillmerePipeline/Pipeline/ProgressThrottle.hpp"

namespace quillmere {

namespace {

const std::string systemSpeechEngine(SystemSpeechTranscriber::engine);
const std::string whisperEngine(WhisperTranscriber::engine);

QuillmereError noAudio() { return QuillmereError(Pipeline::noAudioCode, "音声がありません"); }

QuillmereError noEngine() {
    return QuillmereError(
        Pipeline::noEngineCode,
        "使える文字起こしエンジンがありません（設定で1つ以上オンにしてください）");
}

}  // namespace

std::optional<std::string> Pipeline::installedVariant(const AppPaths& paths,
                                                      const AppSettings& settings) {
    if (!settings.whisperVariant.empty() && ModelStore::isInstalled(paths, settings.whisperVariant))
        return settings.whisperVariant;
    return ModelStore::installedWhisperVariant(paths);
}

std::optional<std::string> Pipeline::whisperVariant(const AppSettings& settings) const {
    return whisperVariant_(settings);
}

std::vector<std::string> Pipeline::usableEngines(const AppSettings& settings) const {
    std::vector<std::string> usable;
    for (const auto& engine : settings.engines) {
        if (engine == systemSpeechEngine)
            usable.push_back(engine);
        else if (engine == whisperEngine && whisperVariant(settings))
            usable.push_back(engine);
    }
    return usable;
}

Stage Pipeline::transcribe(const Recording& recording, const AppSettings& settings) {
    const auto engines = usableEngines(settings);
    // A run that stored nothing (the Whisper model went away after the check) must not pass
    // for a transcript without speech: the recording would go on with no text, or an always-on
    // one would be deleted.
    if (engines.empty() || !run(engines.front(), recording, settings, Stage::transcribe))
        throw noEngine();
    if (!recording.originalName.starts_with(chunkTitlePrefix))
        return Stage::speakers;
    const auto conversation = store_->conversationID(recording.id);
    if (!conversation)
        return Stage::speakers;
    if (!store_->segments(*conversation).empty())
        return Stage::speakers;
    // An always-on stretch in which the engine heard nothing is no conversation.
    store_->deleteAudioFiles(store_->deleteConversation(*conversation));
    return Stage::done;
}

bool Pipeline::run(const std::string& engine, const Recording& recording,
                   const AppSettings& settings, Stage stage) {
    const auto conversation = store_->conversationID(recording.id);
    const auto file = audioFile(recording.audioPath);
    if (!file || !conversation)
        throw noAudio();
    const auto began = std::chrono::steady_clock::now();
    auto throttle = std::make_shared<ProgressThrottle>(0.01);
    const auto id = recording.id;
    auto events = events_;
    // Called on the engine's threads: it touches only its throttle and the stream.
    auto progress = [throttle, events, id, stage](double fraction) {
        if (throttle->shouldPass(fraction))
            events->yield(PipelineEvent::progress(id, stage, fraction));
    };
    std::vector<SegmentDraft> segments;
    std::string model;
    if (engine != whisperEngine) {
        segments = transcriber_->transcribe(*file, settings.locale, progress, stop_.get_token());
        model = std::string(SystemSpeechTranscriber::model);
    } else {
        const auto variant = whisperVariant(settings);
        if (!variant)
            return false;
        segments =
            whisper_->transcribe(*file, settings.locale, *variant, progress, stop_.get_token());
        model = *variant;
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - began;
    store_->saveTranscript(*conversation, engine, model, settings.locale, segments, seconds.count(),
                           [](const std::string& text) { return text; });
    return true;
}

Stage Pipeline::extra(const Recording& recording, const AppSettings& settings) {
    if (!recording.audioPath)
        return Stage::store;
    const auto conversation = store_->conversationID(recording.id);
    if (!conversation)
        return Stage::store;
    identifySpeakers(recording, settings, Stage::extra);
    std::set<std::string> present;
    for (const auto& transcript : store_->transcripts(*conversation))
        present.insert(transcript.engine);
    for (const auto& engine : usableEngines(settings))
        if (!present.contains(engine)) {
            // A repeated name in the setting runs once.
            present.insert(engine);
            try {
                run(engine, recording, settings, Stage::extra);
            } catch (...) {
                // Cut short by the pipeline's end: the stage runs again at the next start.
                if (stopping_)
                    throw;
                // The conversation has its text from the first engine already: a further
                // engine that cannot run leaves it as it is, finished, and says so, instead of
                // marking finished work as failed.
                const auto info = EngineInfo::find(engine);
                const std::string name = info ? info->name : engine;
                const std::string text = failureText("会話 " + std::to_string(*conversation));
                skip(FailureText::engineSkipped(name, *conversation, text));
                events_->yield(PipelineEvent::skipped(recording.id, Stage::extra,
                                                      name + "では起こせませんでした: " + text));
            }
        }
    return Stage::store;
}

void Pipeline::retranscribe(std::int64_t conversationID) {
    const auto rows = store_->db.query(
        "SELECT recording_id FROM conversation_recordings WHERE conversation_id = ? LIMIT 1",
        {conversationID});
    if (rows.empty())
        return;
    const auto recordingID = rows.front().int_("recording_id");
    if (!recordingID)
        return;
    for (const auto& transcript : store_->transcripts(conversationID))
        if (transcript.engine != systemSpeechEngine)
            store_->deleteTranscript(conversationID, transcript.engine);
    store_->setStage(*recordingID, Stage::transcribe);
    kick();
}

std::int64_t Pipeline::backfill(const std::string& engine) {
    const auto count = store_->queueEngine(engine);
    kick();
    return count;
}

}  // namespace quillmere
