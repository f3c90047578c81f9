/*
 * Round-trips the JSON forms of the remote access rights and commands, and checks that the reply
 * factories and the Remote callbacks carry their values through. Values are encoded with the box
 * or compact encoder and decoded again, or turned into a Json object, altered by one key and read
 * back, so a failure points at that key. No service or box takes part: the callbacks are lambdas
 * with canned answers.
 */
#include "QuillmereTransfer/Box/BoxRemote.hpp"

#include <gtest/gtest.h>

#include "QuillmereTransfer/Basics/JSONCoding.hpp"

namespace quillmere {
namespace {

using BoxHTTP::Access;
using BoxHTTP::Command;

TEST(BoxRemoteTests, AccessNeedsAllThreeKeys) {
    const Access access{true, false, true};
    // The braces set mirror, audio and edit in that order, while the compact text lists its keys
    // alphabetically, so the middle false shows up first.
    EXPECT_EQ(JSONEncoder::compact().encode(access),
              R"({"audio":false,"edit":true,"mirror":true})");
    EXPECT_EQ(JSONDecoder::decode<Access>(JSONEncoder::box().encode(access)), access);
    EXPECT_THROW(JSONDecoder::decode<Access>(std::string_view(R"({"mirror":true,"audio":true})")),
                 JSONError);
    // The number 1 does not pass for true, even with the three keys present.
    EXPECT_THROW(
        JSONDecoder::decode<Access>(std::string_view(R"({"mirror":1,"audio":true,"edit":true})")),
        JSONError);
}

TEST(BoxRemoteTests, CommandTextIsOptionalAndKindIsOneOfFour) {
    const Command title{"6f1c0e4e-1b7b-4bb0-9a53-2f3c4d5e6f70", Command::Kind::title, 42,
                        std::nullopt, Date(1765770000)};
    const std::string written = JSONEncoder::box().encode(title);
    // An absent text leaves its key out altogether rather than writing null, and the box encoder
    // spreads its output over several lines.
    EXPECT_EQ(JSONDecoder::parse(written).count("text"), 0u);
    EXPECT_NE(written.find('\n'), std::string::npos);
    EXPECT_EQ(JSONDecoder::decode<Command>(written), title);

    Command withText = title;
    withText.text = "新しい題";
    EXPECT_EQ(JSONDecoder::decode<Command>(JSONEncoder::box().encode(withText)), withText);

    for (const char* kind : {"minutes", "title", "kind", "trash"}) {
        SCOPED_TRACE(kind);
        // Each round starts from a fresh copy of the good command, so one altered key cannot hide
        // another.
        Json j = title;
        j["kind"] = kind;
        EXPECT_EQ(toRaw(j.get<Command>().kind), kind);
    }
    // Matching is exact: a capital letter, an unknown word and an empty kind are refused alike.
    for (const char* kind : {"Title", "delete", ""}) {
        SCOPED_TRACE(kind);
        Json j = title;
        j["kind"] = kind;
        EXPECT_THROW((void)j.get<Command>(), JSONError);
    }
    for (const char* key : {"id", "kind", "conversation", "created"}) {
        SCOPED_TRACE(key);
        Json j = title;
        j.erase(key);
        EXPECT_THROW((void)j.get<Command>(), JSONError);
    }
}

TEST(BoxRemoteTests, CommandsDifferingOnlyInCreationAreNotEqual) {
    const Command a{"id", Command::Kind::trash, 1, std::nullopt, Date(100)};
    Command b = a;
    b.created = Date(101);
    EXPECT_NE(a, b);
    EXPECT_NE(std::hash<Command>{}(a), std::hash<Command>{}(b));
}

TEST(BoxRemoteTests, RepliesCarryExactlyTheirCase) {
    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::audio;
    const auto ok = BoxHTTP::AudioReply::ok(bytesOf("aac"), meta);
    EXPECT_EQ(ok.kind, BoxHTTP::AudioReply::Kind::ok);
    EXPECT_EQ(ok.audio, bytesOf("aac"));
    EXPECT_EQ(ok.meta, meta);
    const auto denied = BoxHTTP::AudioReply::forbidden("この機器には音声を聞く許可がありません");
    EXPECT_EQ(denied.kind, BoxHTTP::AudioReply::Kind::forbidden);
    EXPECT_TRUE(denied.audio.empty());
    EXPECT_EQ(BoxHTTP::CommandReply::accepted().kind, BoxHTTP::CommandReply::Kind::accepted);
    EXPECT_EQ(BoxHTTP::CommandReply::invalid("種類が読めません").message, "種類が読めません");

    BoxHTTP::Remote remote{
        [](const std::string&) {
            return Access{true, true, false};
        },
        [](const std::string&, std::int64_t id) {
            return BoxHTTP::AudioReply::notFound(std::to_string(id));
        },
        [](const std::string& sender, const Command&) {
            return BoxHTTP::CommandReply::forbidden(sender);
        },
    };
    EXPECT_EQ(remote.access("s"), (Access{true, true, false}));
    // The id 7 comes back as text, which shows that the second argument reached the callback.
    EXPECT_EQ(remote.audio("s", 7).message, "7");
    EXPECT_EQ(remote.command("s", Command{}).message, "s");
}

}  // namespace
}  // namespace quillmere
