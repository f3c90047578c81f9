/*
 * Calls RemoteRequests directly, without a server, over a temporary library holding one approved
 * device and one conversation. The tests ask for access, audio or a command and compare the reply
 * with what the library then holds. Two vectors filled by the callbacks show whether the
 * application was told, and how often. Much of the rest concerns repeated command ids, down to the
 * DoneIDs record that remembers them in memory and in the library's settings.
 */
#include "QuillmerePipeline/Receiving/RemoteRequests.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "Support/LibraryRows.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using BoxHTTP::Access;
using BoxHTTP::AudioReply;
using BoxHTTP::Command;
using BoxHTTP::CommandReply;

// The id that SetUp() saves as approved; the tests use a different one where the library must not
// know the device.
constexpr const char* device = "0123456789abcdef";

// Starts from the most generous state, with the mirror, audio and editing allowed and a
// conversation with a sound file, so that a test for a refusal takes away just the one thing it is
// about.
class RemoteRequestsTests : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed clock lets the trash tests compare the stored time exactly.
        remote.clock = [] { return TestLibrary::fixedNow; };
        store().saveDevice(device, "居間の Mac", "mac", "key", Device::Status::approved);
        store().setMirror(device, true);
        store().setDeviceAccess(device, true, true);
        ConversationRow row;
        row.startedAt = TestLibrary::fixedNow.adding(-3600);
        row.title = "元の題";
        // The extension is in capitals on purpose: the audio test expects it to be sent as "m4a".
        row.audioPath = "2026/12/13/rec.M4A";
        conversation = addConversation(store(), row);
        writeAudio("2026/12/13/rec.M4A", "sound");
    }

    Store& store() { return library.store(); }
    // Takes a path relative to the audio folder, the same form as audioPath in a row, and creates
    // the day folders on the way. The stream is closed when the statement ends, so the bytes are
    // there for the next call.
    void writeAudio(const std::string& relative, const std::string& bytes) {
        const fs::path file = library.paths().audio() / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // The id is what makes two commands the same: a test that wants a repeat passes the same one,
    // and a test that wants a fresh effect must pick another.
    static Command make(std::string id, Command::Kind kind, std::int64_t conversation,
                        std::optional<std::string> text = std::nullopt) {
        Command c;
        c.id = std::move(id);
        c.kind = kind;
        c.conversation = conversation;
        c.text = std::move(text);
        c.created = TestLibrary::fixedNow;
        return c;
    }
    std::optional<std::string> title() { return store().conversation(conversation)->title; }

    // The order of the members matters. remote is built from library and its callbacks write into
    // the two vectors, so all three are declared before it and destroyed after it.
    TestLibrary library;
    std::vector<std::int64_t> minutes;
    std::vector<std::int64_t> changed;
    RemoteRequests remote{library.shared(), [this](std::int64_t id) { minutes.push_back(id); },
                          [this](std::int64_t id) { changed.push_back(id); }};
    std::int64_t conversation = 0;
};

// Approval and the mirror act as gates: without either, the whole Access is empty, whatever the
// flags say. With both, the audio and edit flags pass through independently of each other.
TEST_F(RemoteRequestsTests, RightsNeedAnApprovedDeviceWithItsMirrorOn) {
    struct Case {
        const char* name;
        Device::Status status;
        bool mirror, audio, edit;
        Access expected;
    };
    const Case cases[] = {
        {"approved, mirrored", Device::Status::approved, true, true, false, {true, true, false}},
        {"approved, mirrored, edit",
         Device::Status::approved,
         true,
         false,
         true,
         {true, false, true}},
        {"mirror off", Device::Status::approved, false, true, true, {}},
        {"declined", Device::Status::declined, true, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saving under the same id replaces the status of the existing device, so the cases run
        // one after another on a single row.
        store().saveDevice(device, "居間の Mac", "mac", "key", c.status);
        store().setMirror(device, c.mirror);
        store().setDeviceAccess(device, c.audio, c.edit);
        EXPECT_EQ(remote.access(device), c.expected);
    }
    EXPECT_EQ(remote.access("fedcba9876543210"), Access{});
}

// The audio and edit flags are still on from SetUp(), so the refusals can come only from the
// mirror. The two requests are refused with different messages.
TEST_F(RemoteRequestsTests, MirrorOffForbidsAudioAndCommandsWhateverTheFlags) {
    store().setMirror(device, false);
    EXPECT_EQ(remote.audio(device, conversation),
              AudioReply::forbidden("この機器には音声を聞く許可がありません"));
    EXPECT_EQ(remote.command(device, make("c1", Command::Kind::title, conversation, "新しい題")),
              CommandReply::forbidden("この機器には手を入れる許可がありません"));
    EXPECT_EQ(title(), "元の題");
}

TEST_F(RemoteRequestsTests, AudioSendsTheWholeFileWithItsPlaceInTheConversation) {
    const auto reply = remote.audio(device, conversation);
    ASSERT_EQ(reply.kind, AudioReply::Kind::ok);
    // The file itself, for the router to seal piece by piece; none of it is read here.
    EXPECT_TRUE(reply.audio.empty());
    // Reading through the returned path shows that it leads to the stored recording.
    std::ifstream in(reply.file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "sound");
    EnvelopeMeta expected;
    expected.kind = EnvelopeMeta::Kind::audio;
    expected.name = std::to_string(conversation);
    // Lower case, although the stored name ends in "M4A"; the meta's name is the conversation's
    // id, not the file's name.
    expected.ext = "m4a";
    expected.offset = 0;
    EXPECT_EQ(reply.meta, expected);
}

TEST_F(RemoteRequestsTests, AudioWithoutExtensionIsSentAsM4a) {
    ConversationRow row;
    row.startedAt = TestLibrary::fixedNow.adding(-600);
    row.audioPath = "2026/12/13/plain";
    const auto id = addConversation(store(), row);
    writeAudio("2026/12/13/plain", "x");
    const auto reply = remote.audio(device, id);
    ASSERT_EQ(reply.kind, AudioReply::Kind::ok);
    EXPECT_EQ(reply.meta.ext, "m4a");
}

// Goes through the checks in their order: first the right to audio, then the scope, then the file.
// The reply comes from the first check that fails.
TEST_F(RemoteRequestsTests, AudioOutsideTheScopeOrMissingIsNotFound) {
    const std::string outOfScope = "この会話は、この機器に渡す範囲にありません";
    const std::string noAudio =
        "この会話の音声はありません（設定に従って破棄済みか、取り込み中です）";
    store().setDeviceAccess(device, false, true);
    EXPECT_EQ(remote.audio(device, conversation).kind, AudioReply::Kind::forbidden);
    store().setDeviceAccess(device, true, true);

    // An unknown id gets the same answer as a conversation outside the scope.
    EXPECT_EQ(remote.audio(device, 999'999), AudioReply::notFound(outOfScope));

    // Two ways to have no audio, a path whose file is missing and a row without a path whose audio
    // was deleted, give the same answer.
    ConversationRow gone;
    gone.startedAt = TestLibrary::fixedNow.adding(-600);
    gone.audioPath = "2026/12/13/missing.m4a";
    EXPECT_EQ(remote.audio(device, addConversation(store(), gone)), AudioReply::notFound(noAudio));
    ConversationRow discarded;
    discarded.startedAt = TestLibrary::fixedNow.adding(-500);
    discarded.audioDeletedAt = TestLibrary::fixedNow;
    EXPECT_EQ(remote.audio(device, addConversation(store(), discarded)),
              AudioReply::notFound(noAudio));

    store().trash(conversation, TestLibrary::fixedNow);
    // In the trash the answer speaks of the scope and not of missing audio, so the scope is
    // checked before the file.
    EXPECT_EQ(remote.audio(device, conversation), AudioReply::notFound(outOfScope));
}

// With a window of 7 days, a conversation 8 days old is outside and the fixture's, one hour old,
// is inside; 0 lifts the limit. The same remote sees both changes, so the settings are read at the
// time of the question and not kept from its construction.
TEST_F(RemoteRequestsTests, TheDayWindowOfTheScopeDecides) {
    ConversationRow old;
    old.startedAt = TestLibrary::fixedNow.adding(-8 * 86400);
    const auto id = addConversation(store(), old);
    auto settings = store().loadSettings();
    settings.aiScopeDays = 7;
    store().saveSettings(settings);
    EXPECT_FALSE(remote.inScope(id));
    EXPECT_TRUE(remote.inScope(conversation));
    settings.aiScopeDays = 0;
    store().saveSettings(settings);
    EXPECT_TRUE(remote.inScope(id));
}

TEST_F(RemoteRequestsTests, TitlesAreTrimmedCutToTwoHundredCharactersOrCleared) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::string> stored;
    };
    std::string long250;
    // Gives 250 characters in 375 code points, as a pair takes three. The cut must fall after 200
    // characters, 300 code points; counting code points would stop after 133 characters.
    for (int i = 0; i < 250; ++i)
        long250 += i % 2 ? "あ" : "e\u0301";  // two code points make one character
    std::string first200;
    for (int i = 0; i < 200; ++i)
        first200 += i % 2 ? "あ" : "e\u0301";
    // White space is trimmed at both ends, the full-width space included. Text that is blank after
    // that clears the title, just as a missing text does.
    const Case cases[] = {
        {"  会議の題\n", "会議の題"},
        {" \n\t　", std::nullopt},
        {std::nullopt, std::nullopt},
        {long250, first200},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // The counter gives each case a new id, "t0" to "t3"; with a shared id the later cases
        // would be accepted without effect.
        EXPECT_EQ(remote.command(device, make("t" + std::to_string(n++), Command::Kind::title,
                                              conversation, c.text)),
                  CommandReply::accepted());
        EXPECT_EQ(title(), c.stored);
    }
    // Four calls for four commands: the third clears a title that is already empty and is still
    // reported.
    EXPECT_EQ(changed.size(), 4u);
}

TEST_F(RemoteRequestsTests, ARepeatedCommandIdTakesEffectOnce) {
    const auto command = make("same", Command::Kind::title, conversation, "一度目");
    EXPECT_EQ(remote.command(device, command), CommandReply::accepted());
    // The edit by hand is the witness: if the repeat were carried out again, it would put the
    // first title back.
    store().updateTitle(conversation, std::string("手で直した"), true);
    EXPECT_EQ(remote.command(device, command), CommandReply::accepted());
    EXPECT_EQ(title(), "手で直した");
    EXPECT_EQ(changed, std::vector<std::int64_t>{conversation});
    // Copies share what was handled: the router holds a copy.
    EXPECT_EQ(remote.remote().command(device, command), CommandReply::accepted());
    EXPECT_EQ(title(), "手で直した");
}

TEST_F(RemoteRequestsTests, AnUnreadableKindIsInvalidAndARepeatIsNotTakenAsDone) {
    // The match is exact: a capital letter, a leading space or a translated word is refused,
    // though a title would be trimmed. Each text has an id of its own, so each first answer is a
    // fresh one.
    for (const char* text : {"Meeting", " meeting", "会議"}) {
        SCOPED_TRACE(text);
        const auto command =
            make(std::string("k-") + text, Command::Kind::kind, conversation, text);
        EXPECT_EQ(remote.command(device, command), CommandReply::invalid("種類が読めません"));
        // A resend after a lost answer must hear the failure again, not "accepted".
        EXPECT_EQ(remote.command(device, command), CommandReply::invalid("種類が読めません"));
    }
    EXPECT_EQ(remote.command(device, make("k-none", Command::Kind::kind, conversation)),
              CommandReply::invalid("種類が読めません"));
    EXPECT_EQ(remote.command(device, make("k-ok", Command::Kind::kind, conversation, "meeting")),
              CommandReply::accepted());
    EXPECT_EQ(store().conversation(conversation)->kind, ConversationKind::meeting);
    // One entry, from the last command: the refused ones told the application nothing.
    EXPECT_EQ(changed, std::vector<std::int64_t>{conversation});
}

TEST_F(RemoteRequestsTests, AFailedCommandIsNotRecordedSoItsResendIsCarriedOut) {
    // Makes title updates fail inside the database. A temporary trigger exists just for the
    // connection that created it, so this relies on remote working through the same connection as
    // store().
    store().db.execute("CREATE TEMP TRIGGER no_titles BEFORE UPDATE OF title ON conversations "
                       "BEGIN SELECT RAISE(FAIL, 'the library is read-only'); END");
    const auto command = make("retry", Command::Kind::title, conversation, "新しい題");
    const auto first = remote.command(device, command);
    // The database error comes back as an invalid reply carrying its message; it does not leave
    // command() as an exception.
    EXPECT_EQ(first.kind, CommandReply::Kind::invalid);
    EXPECT_NE(first.message.find("the library is read-only"), std::string::npos) << first.message;
    EXPECT_TRUE(changed.empty());

    store().db.execute("DROP TRIGGER no_titles");
    // The same id goes through once the trigger is gone, which shows that the failed attempt was
    // not recorded as done.
    EXPECT_EQ(remote.command(device, command), CommandReply::accepted());
    EXPECT_EQ(title(), "新しい題");
}

// The request is passed on through the minutes callback, and the changed callback stays silent.
TEST_F(RemoteRequestsTests, MinutesAskTheApplicationAndChangeNothing) {
    EXPECT_EQ(remote.command(device, make("m", Command::Kind::minutes, conversation)),
              CommandReply::accepted());
    EXPECT_EQ(minutes, std::vector<std::int64_t>{conversation});
    EXPECT_TRUE(changed.empty());
}

TEST_F(RemoteRequestsTests, TrashMovesTheConversationAndLaterCommandsFindItGone) {
    EXPECT_EQ(remote.command(device, make("x", Command::Kind::trash, conversation)),
              CommandReply::accepted());
    // The time is the one from remote's clock, which is why it can be compared exactly.
    EXPECT_EQ(trashedAt(store(), conversation), TestLibrary::fixedNow.secondsSince1970);
    EXPECT_EQ(changed, std::vector<std::int64_t>{conversation});
    EXPECT_EQ(
        remote.command(device, make("y", Command::Kind::title, conversation, "題")),
        CommandReply::invalid(
            "この会話は、この機器に渡す範囲にありません（ゴミ箱に入っているかもしれません）"));
}

// Needs the check for known ids to come before the scope check. The other way round, the resend
// would be refused because its own first run moved the conversation out of scope.
TEST_F(RemoteRequestsTests, AResentTrashCommandIsAcceptedThoughItsConversationIsGone) {
    const auto trash = make("lost-answer", Command::Kind::trash, conversation);
    ASSERT_EQ(remote.command(device, trash), CommandReply::accepted());
    // The answer was lost and the recorder sends the same command again: the conversation is now
    // in the trash, outside the scope, yet the command was carried out.
    EXPECT_EQ(remote.command(device, trash), CommandReply::accepted());
    EXPECT_EQ(remote.remote().command(device, trash), CommandReply::accepted());
    EXPECT_EQ(trashedAt(store(), conversation), TestLibrary::fixedNow.secondsSince1970);
    EXPECT_EQ(changed, std::vector<std::int64_t>{conversation});
    // A new command on it still meets the scope check.
    EXPECT_EQ(remote.command(device, make("after", Command::Kind::trash, conversation)).kind,
              CommandReply::Kind::invalid);
}

TEST_F(RemoteRequestsTests, AResentCommandIsKnownAfterARestartAndAfterASettingsChange) {
    const auto trash = make("trash-once", Command::Kind::trash, conversation);
    ASSERT_EQ(remote.command(device, trash), CommandReply::accepted());
    // The user takes it back out of the trash; a resend of the old command must not undo that.
    store().restore(conversation);

    // Both new handlers report into the fixture's vectors, so a command carried out a second time
    // would show up as a second entry.
    const auto onMinutes = [this](std::int64_t id) { minutes.push_back(id); };
    const auto onChanged = [this](std::int64_t id) { changed.push_back(id); };
    // The receiving settings applied again: a new record over the same library.
    RemoteRequests renewed(library.shared(), onMinutes, onChanged);
    // The clock belongs to each RemoteRequests and is not taken over with the library, so it is
    // set again here and below.
    renewed.clock = remote.clock;
    // The library started again: a new connection to the same file and a new record.
    auto reopened = std::make_shared<Store>(library.paths());
    RemoteRequests restarted(reopened, onMinutes, onChanged);
    restarted.clock = remote.clock;

    for (const RemoteRequests* handler : {&renewed, &restarted}) {
        EXPECT_EQ(handler->command(device, trash), CommandReply::accepted());
        EXPECT_EQ(handler->remote().command(device, trash), CommandReply::accepted());
    }
    // Still out of the trash after four resends, and changed holds just the entry from the first
    // run.
    EXPECT_EQ(trashedAt(store(), conversation), std::nullopt);
    EXPECT_EQ(changed, std::vector<std::int64_t>{conversation});
    // What the others carried out, the first one knows as well.
    const auto title = make("title-once", Command::Kind::title, conversation, "一度目");
    EXPECT_EQ(restarted.command(device, title), CommandReply::accepted());
    store().updateTitle(conversation, std::string("手で直した"), true);
    // remote was built before restarted carried this command out, so it has to consult the library
    // again and not rely on what it knew at the start.
    EXPECT_EQ(remote.command(device, title), CommandReply::accepted());
    EXPECT_EQ(this->title(), "手で直した");
}

// Puts in 1001 ids, "id-0" to "id-1000", one more than the list holds, so the first one falls out.
// The later records are built over the same library and show what was really stored.
TEST_F(RemoteRequestsTests, KeptIdsStayWithinTheirBoundsInTheLibrary) {
    RemoteRequests::DoneIDs done(library.shared());
    for (int i = 0; i <= 1000; ++i)
        EXPECT_TRUE(done.insert("id-" + std::to_string(i)));
    // A long id is known to this record, but never written into the library.
    const std::string longID(RemoteRequests::DoneIDs::maxStoredID + 1, 'x');
    EXPECT_TRUE(done.insert(longID));
    // Refused the second time from memory alone, since an id longer than maxStoredID is kept out
    // of the library.
    EXPECT_FALSE(done.insert(longID));

    RemoteRequests::DoneIDs other(library.shared());
    EXPECT_FALSE(other.contains("id-0"));
    // The long id took no place in the stored list either, or this one would have been pushed out.
    EXPECT_TRUE(other.contains("id-1"));
    EXPECT_TRUE(other.contains("id-1000"));
    EXPECT_FALSE(other.contains(longID));
    // An id stored by one record counts as done for another, which is what makes resends harmless
    // after a restart.
    EXPECT_FALSE(other.insert("id-1000"));
    const auto kept = json::parse(*store().settingValue(RemoteRequests::DoneIDs::settingKey));
    ASSERT_TRUE(kept && kept->is_array());
    EXPECT_EQ(kept->size(), RemoteRequests::DoneIDs::capacity);

    // An unreadable list starts afresh instead of failing every command.
    store().setSettingValue(RemoteRequests::DoneIDs::settingKey, std::string("{broken"));
    // Built after the setting was spoiled, so it starts with nothing known. Its first insert
    // writes a readable list again, as the new record in the last line confirms.
    RemoteRequests::DoneIDs fresh(library.shared());
    EXPECT_FALSE(fresh.contains("id-1000"));
    EXPECT_TRUE(fresh.insert("id-new"));
    EXPECT_TRUE(RemoteRequests::DoneIDs(library.shared()).contains("id-new"));
}

// The same bound for a record without a library, which lives in memory alone.
TEST_F(RemoteRequestsTests, TheNewestThousandIdsAreRemembered) {
    RemoteRequests::DoneIDs done;
    for (int i = 0; i <= 1000; ++i)
        EXPECT_TRUE(done.insert("id-" + std::to_string(i)));
    EXPECT_FALSE(done.contains("id-0"));
    EXPECT_TRUE(done.contains("id-1"));
    EXPECT_TRUE(done.contains("id-1000"));
    // Inserting a known id returns false and does not renew its place: "id-1" is still the oldest
    // and is the one dropped by the next insert.
    EXPECT_FALSE(done.insert("id-1"));
    // Forgotten ids are new again, and make room by dropping the oldest.
    EXPECT_TRUE(done.insert("id-0"));
    // "id-0" came back as the newest, so the list now runs from "id-2" to "id-1000" and then
    // "id-0".
    EXPECT_FALSE(done.contains("id-1"));
    EXPECT_TRUE(done.contains("id-2"));
}

}  // namespace
}  // namespace quillmere::testing
