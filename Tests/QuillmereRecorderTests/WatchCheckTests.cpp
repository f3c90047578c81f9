/*
 * Checks how WatchCheck turns the recorder's facts and settings into one observation, and how it
 * keeps the dates of shown alerts as JSON text. observe() gets the sender's status as an optional
 * part of the facts, and two callbacks: one gives the seconds of silent system sound, the other
 * tells whether other processes are playing. Tests that are not about system sound leave both
 * callbacks empty. The last two tests cover encodeShown and decodeShown, which must agree on the
 * format.
 */
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "QuillmereRecorder/WatchCheck.hpp"

namespace quillmere {
namespace {

using Kind = WatchAlerts::Kind;

/// A status whose library cannot be reached: its send problem is set.
Sender::Status unreachableStatus(std::int64_t pending) {
    Sender::Status status;
    status.library = Card::make("0123456789abcdef", "書斎の Mac", "", Date(0));
    status.libraryStatus = Box::PairingStatus::approved;
    status.reachable = false;
    status.pending = pending;
    return status;
}

// A refused microphone is reported whether or not recording runs, and it wins over silence when
// both are set. Silence alone counts only while recording. A sending problem counts while
// recording or while something is pending: paused with 0 pending reports nothing, paused with 1
// pending does.
TEST(WatchCheckTests, MicrophoneAndSendingProblemsFollowTheState) {
    struct Case {
        std::string what;
        bool micDenied, micSilent, recording;
        std::optional<std::int64_t> pending;  // a status of an unreachable library, or none
        std::optional<std::string> micProblem;
        bool sendProblem;
    };
    const auto denied = std::string(WatchCheck::micDeniedText);
    const auto silent = std::string(WatchCheck::micSilentText);
    const Case cases[] = {
        {"refused while stopped", true, false, false, std::nullopt, denied, false},
        {"refused while recording", true, true, true, std::nullopt, denied, false},
        {"silent while recording", false, true, true, std::nullopt, silent, false},
        {"silent while paused", false, true, false, std::nullopt, std::nullopt, false},
        {"paused, empty outbox, unreachable", false, false, false, 0, std::nullopt, false},
        {"paused, one pending, unreachable", false, false, false, 1, std::nullopt, true},
        {"recording, empty outbox, unreachable", false, false, true, 0, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatchCheck::Facts facts;
        facts.micDenied = c.micDenied;
        facts.micSilent = c.micSilent;
        facts.recording = c.recording;
        // This asks whether a count was given, not whether it is above zero: a pending count of 0
        // still makes a status, while nullopt leaves the facts without one.
        if (c.pending)
            facts.status = unreachableStatus(*c.pending);
        const auto observation = WatchCheck::observe(facts, WatchSettings(), {}, {});
        EXPECT_EQ(observation.micProblem, c.micProblem);
        EXPECT_EQ(observation.sendProblem.has_value(), c.sendProblem);
        // The guard is needed because facts.status is empty in some rows. The text must be the
        // status's own problem, passed on unchanged.
        if (c.sendProblem) {
            EXPECT_EQ(observation.sendProblem, facts.status->sendProblem());
        }
    }
}

TEST(WatchCheckTests, WithoutAStatusNothingIsWaitingOrFailing) {
    WatchCheck::Facts facts;
    // Recording with an unreachable library is a sending problem even with an empty outbox, but
    // with no status there is nothing to judge, so the observation equals a default one.
    facts.recording = true;
    const auto observation = WatchCheck::observe(facts, WatchSettings(), {}, {});
    EXPECT_EQ(observation, WatchAlerts::Observation());
}

TEST(WatchCheckTests, UntakenRecordingsComeFromTheStatus) {
    Sender::Status status;
    // The untaken count comes from outgoing.waiting, which is separate from the pending count used
    // for sending problems.
    status.outgoing.waiting = 4;
    status.oldestUnconsumed = Date(1'700'000'000);
    WatchCheck::Facts facts;
    facts.status = status;
    const auto observation = WatchCheck::observe(facts, WatchSettings(), {}, {});
    EXPECT_EQ(observation.unconsumed, 4);
    EXPECT_EQ(observation.oldestUnconsumed, Date(1'700'000'000));
}

TEST(WatchCheckTests, SilentSystemSoundCountsOnlyWhileOthersPlayAndEveryConditionHolds) {
    // The baseline meets every condition that the facts can carry; the rows below each take one
    // condition away.
    WatchCheck::Facts all;
    all.recording = true;
    all.includeSystemAudio = true;
    all.hasRecorder = true;
    WatchSettings withoutKind;
    withoutKind.enabled.erase(Kind::systemSilent);
    struct Case {
        std::string what;
        WatchCheck::Facts facts;
        WatchSettings settings;
        std::optional<double> silent;
        bool othersPlay;
        bool expected;
        // Whether the second callback may be called. Processes are asked about only once all other
        // conditions hold, so a row that fails earlier must leave it untouched.
        bool asksProcesses;
    };
    // Changes a copy of the baseline, so one row's change does not leak into the next.
    const auto with = [&](auto change) {
        auto facts = all;
        change(facts);
        return facts;
    };
    // The limit is inclusive: 30 seconds is enough and 29.9 is not. A silence clock that never
    // started counts as no silence, and the long 600 second rows show that duration cannot make up
    // for another missing condition.
    const Case cases[] = {
        {"30 s and others play", all, {}, 30, true, true, true},
        {"30 s and nobody plays", all, {}, 30, false, false, true},
        {"29.9 s", all, {}, 29.9, true, false, false},
        {"clock never started", all, {}, std::nullopt, true, false, false},
        {"system audio off",
         with([](auto& f) { f.includeSystemAudio = false; }),
         {},
         600,
         true,
         false,
         false},
        {"kind off", all, withoutKind, 600, true, false, false},
        {"paused", with([](auto& f) { f.recording = false; }), {}, 600, true, false, false},
        {"no capture engine",
         with([](auto& f) { f.hasRecorder = false; }),
         {},
         600,
         true,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int asked = 0;
        const auto observation = WatchCheck::observe(
            c.facts, c.settings, [&] { return c.silent; },
            [&] {
                ++asked;
                return c.othersPlay;
            });
        EXPECT_EQ(observation.systemSilent, c.expected);
        // Only whether the question was asked is fixed, not how often.
        EXPECT_EQ(asked > 0, c.asksProcesses);
    }
}

TEST(WatchCheckTests, ShownDatesRoundTripAsCompactObject) {
    EXPECT_EQ(WatchCheck::encodeShown({}), "{}");
    // A quarter second is exact in binary, so the equality below tests that the fraction is kept,
    // without rounding noise.
    const std::map<Kind, Date> shown{{Kind::micSilent, Date(0)},
                                     {Kind::notConsumed, Date(1'700'000'000.25)}};
    const std::string text = WatchCheck::encodeShown(shown);
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(WatchCheck::decodeShown(text), shown);
}

// An unknown key is dropped and its neighbours are kept: "foo" goes, while cannotSend stays at
// 12.5. An array, a number written as a string, empty or missing text and bytes that are not UTF-8
// all give an empty map instead of an error.
TEST(WatchCheckTests, DecodeShownReadsOnlyObjectsOfNumbers) {
    struct Case {
        std::optional<std::string> text;
        std::map<Kind, Date> expected;
    };
    const Case cases[] = {
        {R"({"micSilent":0})", {{Kind::micSilent, Date(0)}}},
        {R"({"foo":5,"cannotSend":12.5})", {{Kind::cannotSend, Date(12.5)}}},
        {R"({"systemSilent":1,"notConsumed":2})",
         {{Kind::systemSilent, Date(1)}, {Kind::notConsumed, Date(2)}}},
        {R"([1,2])", {}},
        {"", {}},
        {std::nullopt, {}},
        {R"({"micSilent":"0"})", {}},
        {"\xff\xfe", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(WatchCheck::decodeShown(c.text), c.expected);
    }
}

}  // namespace
}  // namespace quillmere
