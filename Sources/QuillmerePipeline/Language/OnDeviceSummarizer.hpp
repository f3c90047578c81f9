#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Records/Segment.hpp"
#include "QuillmerePipeline/Language/GenerationSchema.hpp"
#include "QuillmerePipeline/Language/LanguageModel.hpp"
#include "QuillmerePipeline/Text/MinutesComposer.hpp"

namespace quillmere {

/// The pipeline's access to the language model on this computer: availability with the reason
/// shown to the user, single requests with one shortening retry, condensing of long texts, the
/// digest (title and bullet summary) of a conversation and its minutes.
///
/// Holds no mutable state; every request runs on a session of its own, strictly one after
/// another, on the calling thread (calls block until the model has answered).
/// Characters are user-perceived characters (extended grapheme clusters).
class OnDeviceSummarizer {
public:
    struct Availability {
        bool available = false;
        std::string reason;  // the text shown to the user; empty when available

        static Availability ready() { return {true, {}}; }
        static Availability unavailable(std::string reason) { return {false, std::move(reason)}; }
        bool operator==(const Availability&) const = default;
    };

    struct Digest {
        std::string title;
        std::string summary;
        bool operator==(const Digest&) const = default;
    };

    /// Called with the fraction of the minutes done, from 0 to 1, on the calling thread.
    using Progress = std::function<void(double)>;

    /// The model is shared by every summarizer of the process.
    explicit OnDeviceSummarizer(std::shared_ptr<LanguageModel> model,
                                std::int64_t chunkChars = 2200);

    /// The most characters of transcript text one request carries.
    std::int64_t chunkChars = 2200;

    /// The model's availability with the reason text the user sees. `settingsFile`: where the
    /// server's address is written; a reason about the server then names that file.
    static Availability availability(LanguageModel& model,
                                     const std::filesystem::path& settingsFile = {});
    Availability availability() const { return availability(*model_); }

    /// The text cut at line feeds into pieces of at most `size` characters, empty lines dropped;
    /// a longer line is cut into pieces of `size` characters.
    static std::vector<std::string> chunks(std::string_view text, std::int64_t size);

    /// One plain request on a new session. A prompt of more than 800 characters that exceeds the
    /// context window is sent once more, cut to its first ⌊2n/3⌋ characters. Throws what the model
    /// throws.
    std::string ask(const std::string& prompt, const std::string& instructions) const;

    /// The text unchanged when it has at most `chunkChars` characters; otherwise summarized piece
    /// by piece, at most 4 passes, and cut to `chunkChars`. Failed pieces are dropped; never
    /// throws.
    std::string condense(const std::string& text, const std::string& focus) const;

    /// Title and summary of the transcript lines; absent without a request for a text under 20
    /// characters, and absent when the answer holds neither. Throws when the request fails.
    std::optional<Digest> digest(const std::vector<std::string>& lines) const;
    /// Whether `digest` asks the model about these lines: joined by line feeds, they hold at
    /// least `digestMinimum` characters. Absent a digest of such lines, the answer was unusable.
    static bool worthADigest(const std::vector<std::string>& lines);
    static constexpr std::size_t digestMinimum = 20;

    /// Reads "題名: …" and "要約: …" with the bullets after it from the model's answer.
    static std::optional<Digest> parseDigest(std::string_view answer);

    /// The minutes text of one engine's transcript: notes per part by guided generation, a plain
    /// summary for a part whose guided request fails, an overview, composed as Markdown. Empty
    /// without a request when the transcript has no text. Throws the first guided failure when no
    /// part got notes.
    std::string minutes(const std::vector<SegmentDraft>& segments,
                        const Progress& progress = {}) const;

    /// The notes of one part by guided generation under `partSchema`. Throws on a failed request
    /// and on an answer that does not read as notes.
    MinutesComposer::PartNotes partNotes(const MinutesComposer::Part& part) const;

    /// The overview of the notes text; empty without a request for an empty text. Throws when
    /// the request fails.
    std::string overview(const std::string& text) const;

    /// The schema of one part's notes, built once and shared.
    static const GenerationSchema& partSchema();

    /// The condensing request with its focus phrase, ending in an empty line.
    static std::string condensingRequest(std::string_view focus);

    // The fixed texts of the requests.
    static const std::string importantFocus;  // topics, decisions, proper nouns, numbers
    static const std::string minutesFocus;    // topics, decisions, people's names, numbers
    static const std::string summarizingInstructions;
    static const std::string digestInstructions;
    static const std::string digestRequest;
    static const std::string minutesInstructions;
    static const std::string notesRequest;
    static const std::string overviewRequest;

private:
    std::shared_ptr<LanguageModel> model_;
};

}  // namespace quillmere
