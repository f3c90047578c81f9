/*
 * Checks the small conventions that the carrier code is built on: command-line flags, integer
 * notations, event lines, host-and-port texts, loopnet addresses and preambles, and the tailnet
 * status. Nearly all tests are tables: a loop feeds one case to the code and compares the result,
 * with the input in the trace so that a failure names its case. The flag cases share one builder
 * and parse into a new set each time. The address tests tie two readers together, so a change to
 * HostPort::split can also fail a LoopnetWire test.
 */
#include <gtest/gtest.h>

#include "QuillmereCarrier/EventLine.hpp"
#include "QuillmereCarrier/Flags.hpp"
#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereTailnet/LoopnetWire.hpp"
#include "QuillmereTailnet/TailnetNode.hpp"

namespace quillmere {
namespace {

using Json = nlohmann::json;
using Result = FlagSet::Outcome::Result;

// The non-empty defaults matter to the tests: a case that does not set the port expects 8124 back.
// Parsing writes into the set, so the callers build a new one for each case.
FlagSet overlayFlags() {
    FlagSet flags("qm-overlay");
    flags.addText("dir", "", "state");
    flags.addText("listen", "127.0.0.1:0", "listen");
    flags.addInteger("port", 8124, "port");
    flags.addBoolean("lifeline", false, "lifeline");
    return flags;
}

TEST(FlagSetTests, ReadsOrdinaryFlagForms) {
    struct Case {
        std::vector<std::string> words;
        std::string dir;
        std::int64_t port;
        bool lifeline;
        std::vector<std::string> rest;
    };
    // The value starts after the first equals sign, so "--dir=/a=b" gives "/a=b". A lone "--" ends
    // the flags and is dropped from the rest, while a lone "-" counts as an ordinary word and
    // stays in it.
    const Case cases[] = {
        {{"--dir", "/a"}, "/a", 8124, false, {}},
        {{"-dir", "/a"}, "/a", 8124, false, {}},
        {{"--dir=/a=b"}, "/a=b", 8124, false, {}},
        {{"--dir", "/a", "--dir", "/b"}, "/b", 8124, false, {}},  // the last one wins
        {{"--dir="}, "", 8124, false, {}},
        {{"--port", "9000", "--lifeline"}, "", 9000, true, {}},
        {{"--lifeline=false", "--port=0x10"}, "", 16, false, {}},
        {{"-lifeline", "--dir", "/a"}, "/a", 8124, true, {}},
        {{"--lifeline=1"}, "", 8124, true, {}},
        // Parsing stops at the first word that is not a flag; the rest is left alone.
        {{"--dir", "/a", "stray", "--bogus"}, "/a", 8124, false, {"stray", "--bogus"}},
        {{"--", "--bogus"}, "", 8124, false, {"--bogus"}},
        {{"-", "--bogus"}, "", 8124, false, {"-", "--bogus"}},
        // A boolean flag never takes the next word as its value.
        {{"--lifeline", "false"}, "", 8124, true, {"false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Json(c.words).dump());
        auto flags = overlayFlags();
        // A failed parse ends the whole test here, since the values read below would mean nothing.
        ASSERT_EQ(flags.parse(c.words).result, Result::parsed);
        EXPECT_EQ(flags.text("dir"), c.dir);
        EXPECT_EQ(flags.integer("port"), c.port);
        EXPECT_EQ(flags.boolean("lifeline"), c.lifeline);
        EXPECT_EQ(flags.rest(), c.rest);
    }
}

TEST(FlagSetTests, RefusesFaultsAndAnswersHelp) {
    struct Case {
        std::vector<std::string> words;
        Result result;
    };
    // The faults cover an unknown name, a missing or empty value, three dashes, an empty name and
    // a number of 20 digits, where the largest 64-bit value has 19. Help is an outcome of its own,
    // and it is still found after a valid flag.
    const Case cases[] = {
        {{"--bogus"}, Result::invalid},
        {{"--dir"}, Result::invalid},
        {{"--port", "80a"}, Result::invalid},
        {{"--port="}, Result::invalid},
        {{"--port", "99999999999999999999"}, Result::invalid},
        {{"--lifeline=maybe"}, Result::invalid},
        {{"---dir", "/a"}, Result::invalid},
        {{"-=x"}, Result::invalid},
        {{"-h"}, Result::help},
        {{"--help"}, Result::help},
        {{"--dir", "/a", "-help"}, Result::help},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Json(c.words).dump());
        auto flags = overlayFlags();
        const auto outcome = flags.parse(c.words);
        EXPECT_EQ(outcome.result, c.result);
        // Just the refusals must carry a message; help is not held to one.
        if (c.result == Result::invalid) {
            EXPECT_FALSE(outcome.message.empty());
        }
    }
}

TEST(FlagSetTests, UsageListsEveryFlagWithItsHelp) {
    const auto usage = overlayFlags().usage();
    // Text defaults are expected in quotes and integer defaults bare. Names appear with one dash,
    // although parsing takes two as well.
    for (const char* text : {"-dir string", "-listen string", "-port int", "-lifeline",
                             "(default \"127.0.0.1:0\")", "(default 8124)"})
        EXPECT_NE(usage.find(text), std::string::npos) << text;
}

TEST(FlagSetTests, IntegersFollowTheUsualNotations) {
    // A leading zero selects octal: "010" is 1 * 8 + 0 = 8, and "08" fails because 8 is no octal
    // digit. An underscore is taken after a base prefix but not in a plain decimal. The lowest
    // value needs care: its digits alone, 9223372036854775808, are one too large for a positive
    // result, so the sign has to count in the range check.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"8124", 8124},
        {"-1", -1},
        {"+7", 7},
        {"0", 0},
        {"010", 8},
        {"0x1F", 31},
        {"0b101", 5},
        {"0o17", 15},
        {"0x_1F", 31},
        {"1_000", std::nullopt},
        {"08", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {" 1", std::nullopt},
        {"1.5", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseFlagInteger(text), expected);
    }
}

TEST(EventLineTests, LinesAreCompactSortedAndKeepUnicode) {
    // The keys are given out of order on purpose, and the expected line has them sorted, without
    // spaces, and with one line break at the end.
    const Json event = {{"port", 8124}, {"event", "ready"}, {"ip", ""}, {"host", "a.b"}};
    EXPECT_EQ(EventWriter::line(event), R"({"event":"ready","host":"a.b","ip":"","port":8124})"
                                        "\n");
    EXPECT_EQ(EventWriter::line({{"event", "error"}, {"message", "知らない役です: x/y"}}),
              "{\"event\":\"error\",\"message\":\"知らない役です: x/y\"}\n");
    // Bytes that are not UTF-8 (an error text from the system) still give one valid line.
    const auto line = EventWriter::line({{"event", "error"}, {"message", std::string("a\xff")}});
    // The JSON library's dump throws on invalid UTF-8 under its default error handling, so a plain
    // dump would not pass here.
    EXPECT_TRUE(Json::accept(line));
    // Readers split the output at line breaks, so the one at the end must be the first.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // Byte order: upper-case before lower-case.
    EXPECT_EQ(EventWriter::line({{"b", 1}, {"B", 2}, {"event", "x"}}),
              "{\"B\":2,\"b\":1,\"event\":\"x\"}\n");
}

TEST(HostPortTests, SplitsAndJoinsAddresses) {
    struct Case {
        const char* text;
        std::optional<HostPort> expected;
    };
    // Brackets are removed from the host. Either side of the colon may be empty, and the port
    // stays text. A host with colons of its own needs brackets: in "::1:80" nothing shows where
    // the port begins.
    const Case cases[] = {
        {"127.0.0.1:8124", HostPort{"127.0.0.1", "8124"}},
        {"quillmere-studio:8124", HostPort{"quillmere-studio", "8124"}},
        {"[::1]:80", HostPort{"::1", "80"}},
        {":8124", HostPort{"", "8124"}},
        {"host:", HostPort{"host", ""}},
        {"8124", std::nullopt},
        {"::1:80", std::nullopt},
        {"[::1:80", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HostPort::split(c.text), c.expected);
    }
    // The port is checked as a number here rather than in split: 65535 is the largest that fits 16
    // bits. The extra parentheses keep the comma inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((HostPort{"h", "65535"}.number()), 65535);
    EXPECT_EQ((HostPort{"h", "65536"}.number()), std::nullopt);
    EXPECT_EQ((HostPort{"h", "http"}.number()), std::nullopt);
    // Joining puts back the brackets that split removes, so the result can be split again into the
    // same parts.
    EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
    EXPECT_EQ(joinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
}

// A resolver reads a dotted part with a leading zero as octal ("010" is 8): such a host would
// dial another address than the one written, so it is refused; zeros that stand alone are not.
TEST(HostPortTests, RefusesDottedHostsWithALeadingZeroInAPart) {
    struct Case {
        const char* text;
        bool taken;
    };
    // The rule looks at numeric hosts: "00" is refused even without a dot, while "010.example" is
    // a name and passes. Brackets do not exempt a dotted host, and a leading zero in the port is
    // allowed.
    const Case cases[] = {
        {"010.0.0.1:8124", false},
        {"127.0.0.01:8124", false},
        {"127.00.0.1:80", false},
        {"0127.0.0.1:80", false},
        {"[010.0.0.1]:80", false},
        {"00:80", false},
        {"10.0.0.1:8124", true},
        {"0.0.0.0:0", true},
        {"127.0.0.1:080", true},
        {"100.64.0.10:8124", true},
        {"0:80", true},
        {"010.example:80", true},
        {"[::ffff:10.0.0.1]:80", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(HostPort::split(c.text).has_value(), c.taken);
    }
}

// The loopback tailnet's address reader and the carriers' host-and-port reader take one spelling
// of each address: what one refuses as ambiguous, the other refuses too.
TEST(LoopnetWireTests, TheAddressReaderTakesOnlyTheCanonicalSpelling) {
    struct Case {
        const char* text;
        std::optional<std::array<std::uint8_t, 4>> bytes;
    };
    using Bytes = std::array<std::uint8_t, 4>;
    // Four decimal parts from 0 to 255 are required, with no sign, space, hexadecimal form or
    // extra leading zero.
    const Case cases[] = {
        {"1.22.2.02", std::nullopt},   {"010.0.0.1", std::nullopt},   {"127.0.0.01", std::nullopt},
        {"127.00.0.1", std::nullopt},  {"0127.0.0.1", std::nullopt},  {"00.0.0.0", std::nullopt},
        {"100.064.0.1", std::nullopt}, {"1.2.3", std::nullopt},       {"1.2.3.4.5", std::nullopt},
        {"1.2.3.256", std::nullopt},   {"1.2.3.", std::nullopt},      {".1.2.3", std::nullopt},
        {"1..2.3", std::nullopt},      {"1.2.3.4 ", std::nullopt},    {"+1.2.3.4", std::nullopt},
        {"1.2.3.0x4", std::nullopt},   {"1.2.3.1000", std::nullopt},  {"", std::nullopt},
        {"1.22.2.2", Bytes{1, 22, 2, 2}}, {"0.0.0.0", Bytes{0, 0, 0, 0}},
        {"100.64.0.10", Bytes{100, 64, 0, 10}}, {"255.255.255.255", Bytes{255, 255, 255, 255}},
    };
    // The agreement is checked in one direction. The empty text shows why: split takes ":8124" as
    // an empty host, yet the address reader must refuse it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(loopnet::ipv4Bytes(c.text), c.bytes);
        // Each spelling the host-and-port reader refuses, this reader refuses as well.
        if (!HostPort::split(std::string(c.text) + ":8124")) {
            EXPECT_EQ(loopnet::ipv4Bytes(c.text), std::nullopt);
        }
    }
    // These spellings must be refused by split itself; without this check the condition above
    // could be false for all cases and prove nothing.
    for (const char* leadingZero : {"1.22.2.02", "010.0.0.1", "127.0.0.01", "00.0.0.0"}) {
        SCOPED_TRACE(leadingZero);
        EXPECT_FALSE(HostPort::split(std::string(leadingZero) + ":8124"));
    }
}

TEST(LoopnetWireTests, PreambleOpensOnlyWithTheTailnetKey) {
    loopnet::Preamble p;
    p.from = {100, 64, 0, 2};
    p.to = {100, 64, 0, 1};
    p.port = 8124;
    const auto bytes = p.seal("key-1");
    const auto opened = loopnet::Preamble::open(bytes, "key-1");
    // The fields below are read through the optional, so the test has to stop if it is empty.
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->from, p.from);
    EXPECT_EQ(opened->to, p.to);
    EXPECT_EQ(opened->port, 8124);
    EXPECT_FALSE(loopnet::Preamble::open(bytes, "key-2"));
    EXPECT_FALSE(loopnet::Preamble::open(bytes, ""));
    // One bit is flipped at several places, in a new copy each time, so that each failure comes
    // from a single change. The highest offset needs a sealed preamble of at least 41 bytes.
    for (const std::size_t at : {0u, 6u, 13u, 20u, 40u}) {
        auto tampered = bytes;
        tampered[at] ^= 1;
        EXPECT_FALSE(loopnet::Preamble::open(tampered, "key-1")) << at;
    }
    EXPECT_NE(p.seal("key-1"), bytes);  // a fresh nonce each time
}

TEST(TailnetStatusTests, DerivesHostAndAddress) {
    TailnetStatus s;
    EXPECT_EQ(s.host(), "");
    EXPECT_EQ(s.ip(), "");
    // The name is given with the final dot of a full DNS name, and host() must drop it.
    s.self = TailnetPeer{"quillmere-studio", "quillmere-studio.tail1.ts.net.", {}, true};
    // The IPv6 address comes first, so ip() cannot just take the first entry; with no IPv4 address
    // left it gives an empty text.
    s.addresses = {"fd7a:115c:a1e0::1", "100.64.0.7"};
    EXPECT_EQ(s.host(), "quillmere-studio.tail1.ts.net");
    EXPECT_EQ(s.ip(), "100.64.0.7");
    s.addresses = {"fd7a:115c:a1e0::1"};
    EXPECT_EQ(s.ip(), "");
    // Both occurrences must go, not just the first.
    EXPECT_EQ(redacted("key tskey-abc in tskey-abc", "tskey-abc"), "key *** in ***");
    EXPECT_EQ(redacted("nothing", ""), "nothing");
}

}  // namespace
}  // namespace quillmere
