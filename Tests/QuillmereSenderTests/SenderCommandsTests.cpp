/*
 * Checks the sender's queue of commands for the library, and its fetching of audio. Commands are
 * enqueued into a stored setting, and a tick posts them one by one, removing those that were
 * accepted or refused and keeping the rest for the next tick. Results are read from what the
 * receiver carried out, from the queue left behind and from the status. Audio depends on a tick
 * too, as it uses the route that the last one found.
 */
#include <gtest/gtest.h>

#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "SenderFixture.hpp"

namespace quillmere {
namespace {

using testing::LoopbackServer;
using Kind = BoxHTTP::Command::Kind;

BoxHTTP::Command command(std::string id, Kind kind, std::int64_t conversation,
                         std::optional<std::string> text = std::nullopt) {
    return {std::move(id), kind, conversation, std::move(text), Date(1'800'000'000)};
}

std::vector<std::string> ids(const std::vector<BoxHTTP::Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands)
        out.push_back(c.id);
    return out;
}

class SenderCommandsTests : public testing::SenderTestBase {
protected:
    // Pairing and access are both in place before each test, so a refusal comes only from an
    // intercept.
    void SetUp() override {
        pairApproved();
        library.receiver.setAccess(me().id, {true, true, true});
    }
};

TEST_F(SenderCommandsTests, QueueKeepsTheNewestAskPerKindAndConversationAndEveryTrash) {
    struct Case {
        const char* what;
        std::vector<BoxHTTP::Command> asks;
        std::vector<std::string> queued;
    };
    // A new ask removes an older one of the same kind for the same conversation and goes to the
    // end: t1, m1, t2 leaves m1, t2. Trash is exempt, so x1 and x2 both stay. Other kinds and
    // other conversations are left alone.
    const Case cases[] = {
        {"a second title replaces the first and goes last",
         {command("t1", Kind::title, 1, "A"), command("m1", Kind::minutes, 1),
          command("t2", Kind::title, 1, "B")},
         {"m1", "t2"}},
        {"trash twice stays twice",
         {command("x1", Kind::trash, 1), command("x2", Kind::trash, 1)},
         {"x1", "x2"}},
        {"titles of two conversations both stay",
         {command("t1", Kind::title, 1, "A"), command("t2", Kind::title, 2, "B")},
         {"t1", "t2"}},
        {"kinds replace kinds only",
         {command("k1", Kind::kind, 1, "meeting"), command("t1", Kind::title, 1, "A"),
          command("k2", Kind::kind, 1, "conversation"), command("x1", Kind::trash, 1)},
         {"t1", "k2", "x1"}},
        {"minutes again after trash",
         {command("m1", Kind::minutes, 3), command("x1", Kind::trash, 3),
          command("m2", Kind::minutes, 3)},
         {"x1", "m2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The queue lives in this setting, so removing it gives each case an empty start on the
        // same sender.
        sender->store->setSettingValue("sender_commands", std::nullopt);
        for (const auto& ask : c.asks)
            sender->enqueue(ask);
        EXPECT_EQ(ids(sender->commands()), c.queued);
        EXPECT_EQ(sender->status().pendingCommands, static_cast<std::int64_t>(c.queued.size()));
    }
}

TEST_F(SenderCommandsTests, AcceptedCommandsLeaveNoSetting) {
    sender->enqueue(command("t1", Kind::title, 4, "新しい題"));
    sender->enqueue(command("x1", Kind::trash, 5));
    const auto status = sender->tick();
    EXPECT_EQ(ids(library.receiver.carriedOut()), (std::vector<std::string>{"t1", "x1"}));
    // An emptied queue removes the setting instead of storing an empty list.
    EXPECT_EQ(setting("sender_commands"), std::nullopt);
    EXPECT_EQ(status.commandError, std::nullopt);
    EXPECT_EQ(status.pendingCommands, 0);
}

TEST_F(SenderCommandsTests, RefusedFirstCommandIsDroppedAndTheOthersStillGo) {
    // Trash commands are not merged, so three for one conversation stay three in the queue.
    for (const char* id : {"a", "b", "c"})
        sender->enqueue(command(id, Kind::trash, 1));
    int posts = 0;
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            // The counter goes up only for command posts, because the target is tested first. The
            // first post gets 403 and later ones reach the receiver.
            if (r.target == "/v1/commands" && ++posts == 1)
                return library.signedReply(r, me(), 403,
                                           bytesOf(R"({"error":"編集は許可されていません"})"));
            return std::nullopt;
        });
    sender->tick();
    EXPECT_EQ(ids(library.receiver.carriedOut()), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(sender->commands().empty());

    // A refusal's text stays until a command is accepted again.
    posts = 0;
    // With the counter back at zero, the intercept refuses the next post, which is d.
    sender->enqueue(command("d", Kind::trash, 1));
    const auto refused = sender->tick();
    EXPECT_EQ(refused.commandError, "Quillmere に断られました: 編集は許可されていません");
    EXPECT_EQ(refused.pendingCommands, 0);
    // This tick has nothing to send, and the text of the refusal must survive it.
    EXPECT_EQ(sender->tick().commandError, "Quillmere に断られました: 編集は許可されていません");
    sender->enqueue(command("e", Kind::trash, 1));
    EXPECT_EQ(sender->tick().commandError, std::nullopt);
    EXPECT_EQ(ids(library.receiver.carriedOut()), (std::vector<std::string>{"b", "c", "e"}));
}

TEST_F(SenderCommandsTests, UndeliveredCommandKeepsTheQueueForTheNextCycle) {
    for (const char* id : {"a", "b", "c"})
        sender->enqueue(command(id, Kind::trash, 1));
    struct Case {
        const char* what;
        std::function<LoopbackServer::Reply(const LoopbackServer::Request&)> answer;
    };
    // Neither answer settles the command: the first is a signed 500, the second a 202 without the
    // library's signature, which must not pass for acceptance.
    const Case cases[] = {
        {"server error",
         [&](const LoopbackServer::Request& r) { return library.signedReply(r, me(), 500, {}); }},
        {"unauthenticated answer",
         [](const LoopbackServer::Request&) {
             return LoopbackServer::Reply{202, {}, {}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        library.setIntercept(
            [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
                if (r.target == "/v1/commands")
                    return c.answer(r);
                return std::nullopt;
            });
        library.clearRequests();
        const auto status = sender->tick();
        // One post shows that the cycle stops at the first undelivered command. Going on would let
        // b and c overtake a.
        EXPECT_EQ(library.count("POST /v1/commands"), 1);
        EXPECT_EQ(ids(sender->commands()), (std::vector<std::string>{"a", "b", "c"}));
        // Only a refusal sets commandError; a failed delivery does not.
        EXPECT_EQ(status.commandError, std::nullopt);
    }
    // The intercept holds a reference to the loop's case, so it must be gone before the next
    // request.
    library.setIntercept(nullptr);
    sender->tick();
    EXPECT_EQ(ids(library.receiver.carriedOut()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SenderCommandsTests, CommandQueuedWhileTheLibraryAnswersIsNotLost) {
    sender->enqueue(command("t1", Kind::title, 1, "A"));
    bool once = false;
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            if (r.target == "/v1/commands" && !once) {
                // Set before the enqueues, so that the later posts of x1 and t2 do not queue them
                // again.
                once = true;
                sender->enqueue(command("x1", Kind::trash, 2));
                sender->enqueue(command("t2", Kind::title, 3, "B"));
            }
            return std::nullopt;
        });
    sender->tick();
    // Commands added while t1 was being answered go out in the same tick. Writing back the queue
    // as it was before the post would have lost them.
    EXPECT_EQ(ids(library.receiver.carriedOut()), (std::vector<std::string>{"t1", "x1", "t2"}));
    EXPECT_TRUE(sender->commands().empty());
}

TEST_F(SenderCommandsTests, AudioComesOverTheLastCyclesRouteOnly) {
    // No tick has run yet, so there is no route, and the call must fail with a text meant for the
    // user.
    try {
        sender->fetchAudio(7);
        ADD_FAILURE() << "fetched before any cycle";
    } catch (const TransferError& e) {
        EXPECT_EQ(e, TransferError::unreachable(
                         "Quillmere につながっていません。つながってから、もう一度押してください"));
    }
    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::audio;
    meta.name = "会議.m4a";
    meta.ext = "m4a";
    meta.offset = 12.5;
    library.receiver.setAudio(7, bytesOf("audio bytes"), meta);
    sender->tick();
    // The tick above found the route. Metadata and bytes must both come back as they were set.
    const auto [got, data] = sender->fetchAudio(7);
    EXPECT_EQ(got, meta);
    EXPECT_EQ(textOf(data), "audio bytes");
    try {
        sender->fetchAudio(8);
        ADD_FAILURE() << "fetched a missing conversation";
    } catch (const TransferError& e) {
        // The library was reached this time, so its own status comes through instead of the
        // unreachable error.
        EXPECT_EQ(e.status(), 404);
    }
}

}  // namespace
}  // namespace quillmere
