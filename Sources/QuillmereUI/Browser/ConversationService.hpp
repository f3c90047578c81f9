#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/Records/ConversationKind.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmereUI/Browser/BrowserRecords.hpp"

namespace quillmere {

/// The answer of an asynchronous service call: a value, or the failure's description, a sentence
/// meant for the user that the browser shows after a fixed prefix.
template <class T> struct ServiceResult {
    std::optional<T> value;
    std::string error;

    static ServiceResult success(T value) { return {std::move(value), {}}; }
    static ServiceResult failure(std::string description) {
        return {std::nullopt, std::move(description)};
    }
    bool ok() const { return value.has_value(); }
};

/// A local audio file made available by `prepareAudio`; `offset` means the same as in
/// `AudioStatus::local`.
struct PreparedAudio {
    std::filesystem::path url;
    double offset = 0;
    bool operator==(const PreparedAudio&) const = default;
};

/// Everything that differs between the applications that show the conversation browser. Each
/// application's model implements it once and registers itself with the browser, which keeps it
/// only weakly. Every call comes on the main thread; the synchronous ones that can fail throw an
/// exception whose `what()` is a sentence for the user.
class ConversationService {
public:
    virtual ~ConversationService() = default;

    /// Where the conversation's audio is now; answers at once, without network work or fetching.
    virtual AudioStatus audioStatus(std::int64_t conversationID) = 0;

    /// Makes remote audio available on this computer. Called only after `audioStatus` answered
    /// `remote`, and never twice at once from one browser. `done` is called exactly once, on the
    /// main thread, with a local file and its offset or the failure's description.
    virtual void prepareAudio(std::int64_t conversationID,
                              std::function<void(ServiceResult<PreparedAudio>)> done) = 0;

    /// Whether this application may change conversations.
    virtual bool canEdit() const = 0;

    /// Absent when minutes can be made here; otherwise a sentence saying why not.
    virtual std::optional<std::string> minutesUnavailableReason() const = 0;

    /// A short caption shown under the minutes.
    virtual std::string minutesNote() const = 0;

    /// Runs the whole minutes job for one conversation. `progress` takes fractions from 0 to 1
    /// and may be called from any thread, as often as the job likes; `done` is called exactly
    /// once, on the main thread, when the new minutes are in the library this application shows,
    /// with the minutes text or the failure's description.
    virtual void makeMinutes(std::int64_t conversationID, std::function<void(double)> progress,
                             std::function<void(ServiceResult<std::string>)> done) = 0;

    /// Sets the title; absent means the user emptied it and the stored title is cleared.
    virtual void setTitle(std::int64_t conversationID, const std::optional<std::string>& title) = 0;

    virtual void setKind(std::int64_t conversationID, ConversationKind kind) = 0;

    /// Takes the conversation out of this application's list.
    virtual void delete_(std::int64_t conversationID) = 0;

    /// Entries this application adds to the list's context menu for one conversation, after the
    /// browser's own, in this order.
    virtual std::vector<MenuItem> extraMenuItems(const Conversation& conversation) = 0;

    /// Buttons beside a failed conversation's failure line (its `error`), in this order: what
    /// the user can do about it there. None unless the application offers some.
    virtual std::vector<MenuItem> failureActions(const Conversation& conversation) {
        (void)conversation;
        return {};
    }

    /// The sentence the empty list shows when no filter is set.
    virtual std::string emptyListHint() const = 0;

    /// Buttons shown under that sentence, in this order.
    virtual std::vector<MenuItem> emptyListActions() = 0;
};

/// The user text of a failure thrown by a service or the store: the system's own errors in our
/// words (`errorText::of`).
inline std::string errorDescription(const std::exception& error) { return errorText::of(error); }

}  // namespace quillmere
