#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereUI/Browser/ConversationService.hpp"

namespace quillmere::testing {

/// A service whose answers the test sets and whose asynchronous calls wait until the test
/// finishes them. Without a store, title, kind and delete only record the call; with one they
/// change the library as the main application does, and audio that the test gave no status is
/// looked up in the library.
class FakeConversationService : public ConversationService {
public:
    explicit FakeConversationService(Store* store = nullptr) : store_(store) {}

    // Answers.
    std::map<std::int64_t, AudioStatus> statuses;
    AudioStatus defaultStatus = AudioStatus::unavailable("音声がありません");
    bool editable = true;
    std::optional<std::string> minutesReason;
    std::string note = "端末の言語モデルで作りました";
    std::string hint = "まだ会話がありません";
    /// When set, setTitle / setKind / delete_ throw it.
    std::optional<std::string> refuseWith;

    // Calls.
    struct PendingFetch {
        std::int64_t conversationID;
        std::function<void(ServiceResult<PreparedAudio>)> done;
    };
    std::vector<PendingFetch> fetches;
    struct PendingMinutes {
        std::int64_t conversationID;
        std::function<void(double)> progress;
        std::function<void(ServiceResult<std::string>)> done;
    };
    std::vector<PendingMinutes> minutesJobs;
    std::vector<std::int64_t> statusQueries;
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> titles;
    std::vector<std::pair<std::int64_t, ConversationKind>> kinds;
    std::vector<std::int64_t> deletions;

    AudioStatus audioStatus(std::int64_t conversationID) override {
        statusQueries.push_back(conversationID);
        if (auto found = statuses.find(conversationID); found != statuses.end())
            return found->second;
        if (store_) {
            try {
                auto location = store_->audioLocation(conversationID);
                if (location && location->available && location->path)
                    return AudioStatus::local(*location->path, location->offset);
                if (location && location->reason)
                    return AudioStatus::unavailable(*location->reason);
            } catch (const std::exception&) {
                // As without a library.
            }
        }
        return defaultStatus;
    }
    void prepareAudio(std::int64_t conversationID,
                      std::function<void(ServiceResult<PreparedAudio>)> done) override {
        fetches.push_back({conversationID, std::move(done)});
    }
    bool canEdit() const override { return editable; }
    std::optional<std::string> minutesUnavailableReason() const override { return minutesReason; }
    std::string minutesNote() const override { return note; }
    void makeMinutes(std::int64_t conversationID, std::function<void(double)> progress,
                     std::function<void(ServiceResult<std::string>)> done) override {
        minutesJobs.push_back({conversationID, std::move(progress), std::move(done)});
    }
    void setTitle(std::int64_t conversationID, const std::optional<std::string>& title) override {
        refuseIfAsked();
        titles.emplace_back(conversationID, title);
        if (store_)
            store_->updateTitle(conversationID, title, true);
    }
    void setKind(std::int64_t conversationID, ConversationKind kind) override {
        refuseIfAsked();
        kinds.emplace_back(conversationID, kind);
        if (store_)
            store_->setKind(conversationID, kind, true);
    }
    void delete_(std::int64_t conversationID) override {
        refuseIfAsked();
        deletions.push_back(conversationID);
        if (store_)
            store_->trash(conversationID, store_->clock());
    }
    std::vector<MenuItem> extraMenuItems(const Conversation&) override {
        std::vector<MenuItem> items;
        for (const auto& title : extraTitles)
            items.emplace_back(title, [] {});
        return items;
    }
    /// The titles of the extra menu items offered for every conversation.
    std::vector<std::string> extraTitles;
    std::vector<MenuItem> failureActions(const Conversation& conversation) override {
        std::vector<MenuItem> items;
        for (const auto& title : failureTitles)
            items.emplace_back(title,
                               [this, id = conversation.id] { failureActionsRun.push_back(id); });
        return items;
    }
    /// The titles of the buttons offered beside a failure line, and the conversations whose
    /// buttons were pressed.
    std::vector<std::string> failureTitles;
    std::vector<std::int64_t> failureActionsRun;
    std::string emptyListHint() const override { return hint; }
    std::vector<MenuItem> emptyListActions() override { return {}; }

private:
    void refuseIfAsked() {
        if (refuseWith)
            throw std::runtime_error(*refuseWith);
    }
    Store* store_;
};

}  // namespace quillmere::testing
