// The speaker, summary and storage stages, and minutes on demand.

#include "QuillmerePipeline/Pipeline/Pipeline.hpp"

#include <atomic>
#include <stdexcept>

#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Pipeline/FailureText.hpp"
#include "QuillmerePipeline/Pipeline/ProgressThrottle.hpp"

namespace quillmere {

// Returns no result and catches the failures of the store and the diarizer, so the stage that
// calls it goes on without speakers. The cheap reasons to do nothing are checked first, and the
// diarizer runs only for a conversation that has text.
void Pipeline::identifySpeakers(const Recording& recording, const AppSettings& settings,
                                Stage stage) {
    if (!settings.speakersEnabled || !recording.audioPath)
        return;
    std::optional<std::int64_t> conversation;
    try {
        conversation = store_->conversationID(recording.id);
    } catch (...) {
        return;
    }
    if (!conversation)
        return;
    try {
        // Speakers that are already stored end the step here, so a stage that runs again does not
        // diarize the same audio twice.
        if (store_->hasSpeakers(*conversation))
            return;
    } catch (...) {
        // Counts as not identified yet.
    }
    bool hasText = false;
    try {
        hasText = !store_->segments(*conversation).empty();
    } catch (...) {
    }
    if (!hasText) {
        // A conversation without text is not diarized; it counts as identified.
        try {
            store_->saveSpeakers(*conversation, {}, now());
        } catch (...) {
        }
        return;
    }
    try {
        const auto file = audioFile(recording.audioPath);
        // Thrown inside the try, so an unusable path ends like a failed diarization: one log line,
        // no speakers saved.
        if (!file)
            throw QuillmereError(noAudioCode, "音声がありません");
        auto throttle = std::make_shared<ProgressThrottle>(0.01);
        auto finalSent = std::make_shared<std::atomic<bool>>(false);
        auto events = events_;
        const auto id = recording.id;
        // Captures shared pointers and copies instead of references, so the callback stays valid
        // even if it is called after this function has returned.
        auto report = [throttle, finalSent, events, id, stage](double fraction) {
            if (!throttle->shouldPass(fraction))
                return;
            // `exchange` returns the previous value, so only the first fraction of 1 that gets
            // here goes out, even with calls from several threads. If the diarizer reports 1.0
            // itself, the explicit `report(1.0)` below is dropped.
            if (fraction >= 1.0 && finalSent->exchange(true))
                return;
            events->yield(PipelineEvent::progress(id, stage, fraction));
        };
        const auto speakers = diarizer_->diarize(*file, report);
        // The diarization is complete: its bar ends at 1 exactly once.
        report(1.0);
        // Reached only when `diarize` returned normally; a run that throws halfway stores nothing.
        store_->saveSpeakers(*conversation, speakers, now());
    } catch (...) {
        skip(FailureText::speakersSkipped(*conversation,
                                          failureText("会話 " + std::to_string(*conversation))));
        return;
    }
    // The prints just saved are of the current form: voices of older ones are measured again.
    // Their failure leaves them set aside; the speakers just saved stand.
    try {
        remeasureVoicePrints();
    } catch (...) {
        skip("声紋を測り直せませんでした: " + failureText("声紋の測り直し"));
    }
}

// Failures of the model or of storing its result are logged and told to the user, and the
// recording still moves on to `extra`. Looking up the conversation and its segments happens
// outside the try, so those store errors reach the caller instead.
Stage Pipeline::summarize(const Recording& recording) {
    if (!summarizer_.availability().available)
        return Stage::extra;
    const auto conversation = store_->conversationID(recording.id);
    if (!conversation)
        return Stage::extra;
    std::vector<std::string> lines;
    for (const auto& segment : store_->segments(*conversation))
        lines.push_back(segment.text);
    // The user hears of a summary that was asked for and not made, not only the log: the
    // conversation would otherwise just stay without one.
    const auto tell = [&](const std::string& why) {
        // The number is the fallback: it stays when the conversation cannot be read, so the notice
        // goes out either way.
        std::string which = "会話 " + std::to_string(*conversation);
        try {
            if (const auto c = store_->conversation(*conversation))
                which = Formatters::dateTime(c->startedAt) + " の会話";
        } catch (...) {
        }
        events_->yield(PipelineEvent::skipped(recording.id, Stage::summarize,
                                              "要約を作れませんでした（" + which + "）: " + why));
    };
    try {
        // An empty title is passed as absent, not as an empty string. No digest is reported only
        // for lines that were worth one; otherwise the stage ends quietly.
        if (const auto digest = summarizer_.digest(lines))
            store_->updateSummary(*conversation,
                                  digest->title.empty() ? std::nullopt
                                                        : std::optional<std::string>(digest->title),
                                  digest->summary);
        else if (OnDeviceSummarizer::worthADigest(lines))
            tell("手元の言語モデルの答えが「題名:」「要約:」の形になっていなかったので、使えません"
                 "でした");
    } catch (...) {
        // Built once inside the handler, because `failureText` reads the exception being handled;
        // the log and the user's notice then carry the same words.
        const std::string text = failureText("会話 " + std::to_string(*conversation));
        skip(FailureText::summarySkipped(*conversation, text));
        tell(text);
    }
    return Stage::extra;
}

Stage Pipeline::archive(const Recording& recording, const AppSettings& settings) {
    if (!recording.audioPath)
        return Stage::done;
    const auto file = audioFile(recording.audioPath);
    // Checked before `keepOriginal`, so a recording marked for discarding loses its audio even
    // when the settings keep originals. Removal comes before the store update, and its error is
    // thrown, which leaves the row still naming the file.
    if (recording.retention == Retention::discard) {
        // A file that is still there is never recorded as deleted; a missing one (or a path
        // that names no file of ours) is.
        if (file)
            if (const auto error = removeFile(*file))
                throw std::runtime_error("音声を削除できませんでした: " + *recording.audioPath +
                                         "（" + error.message() + "）");
        store_->markAudioDeleted(recording.id);
        return Stage::done;
    }
    // Audio that is already Opus is not encoded a second time.
    if (settings.keepOriginal || recording.audioFormat == AudioArchiver::opusFormat)
        return Stage::done;
    AudioArchiver::storeAsOpus(*store_, recording.id, *recording.audioPath);
    return Stage::done;
}

void Pipeline::makeMinutes(std::int64_t conversationID, const std::optional<std::string>& engine,
                           const std::function<void(double)>& progress) {
    const auto engines = engine ? std::vector<std::string>{*engine}
                                : store_->engineOrder(store_->engines(conversationID));
    if (engines.empty())
        return;
    std::exception_ptr first;
    const double n = static_cast<double>(engines.size());
    for (std::size_t i = 0; i < engines.size(); ++i) {
        std::vector<SegmentDraft> drafts;
        // Read outside the try below, so a store error leaves the function at once, while a
        // failure to write one engine's minutes lets the next engine run.
        for (const auto& segment : store_->segments(conversationID, engines[i]))
            drafts.push_back({segment.start, segment.end, segment.text, segment.speaker});
        if (drafts.empty())
            continue;
        try {
            const auto minutes = summarizer_.minutes(drafts, [&](double f) {
                // Each engine fills an equal share of the bar: with two engines, the second (i =
                // 1) at half its work gives (1 + 0.5) / 2 = 0.75.
                if (progress)
                    progress((static_cast<double>(i) + f) / n);
            });
            store_->updateMinutes(conversationID, engines[i], minutes);
        } catch (...) {
            // Only the first failure is kept; minutes already stored for other engines stay when
            // it is thrown at the end.
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

// Gathers new prints by voice ID over all conversations and hands them to the store in one call at
// the end. Without a current print length there is nothing to measure towards, so it returns 0.
std::int64_t Pipeline::remeasureVoicePrints() {
    const auto form = store_->currentPrintLength();
    if (!form || !printer_)
        return 0;
    std::map<std::int64_t, std::vector<float>> prints;
    for (const auto& voices : store_->voicesOfOtherForm(*form)) {
        const auto file = audioFile(voices.audioPath);
        std::error_code error;
        // With the error code, `exists` gives false instead of throwing, so a file that cannot be
        // checked is passed over like a missing one.
        if (!file || !std::filesystem::exists(*file, error))
            continue;
        try {
            for (const auto& [label, print] : printer_(*file, voices.turns))
                if (print.size() == *form && voices.voiceIDs.contains(label))
                    prints[voices.voiceIDs.at(label)] = print;
        } catch (...) {
            const std::string about = "会話 " + std::to_string(voices.conversationID);
            // One conversation's failure is only logged; the loop goes on, and prints gathered so
            // far are still stored.
            skip(about + "の声紋を測り直せませんでした: " + failureText(about));
        }
    }
    return store_->replaceVoicePrints(prints);
}

std::int64_t Pipeline::backfillSpeakers() {
    const auto count = store_->queueSpeakers();
    // Comes after the queueing, so the pass it wakes finds the new work. The count is therefore of
    // recordings queued, not of recordings finished.
    kick();
    return count;
}

void Pipeline::prepareSpeakerModels() {
    diarizer_->prepare();
    // A running loop may be using the same diarizer, so its engine is left loaded then.
    if (!isRunning())
        diarizer_->unload();
}

}  // namespace quillmere
