/*
 * Drives WatchAlerts along made-up timelines and checks which notifications each check posts or
 * withdraws. Time comes solely from the Date given to update(), so hours pass at once and no test
 * waits. A problem opens an episode, is posted when it has lasted its kind's threshold and an hour
 * has passed since that kind's last report, and is withdrawn when it ends. A presentation holds
 * due problems back until it is over. This state lives in the WatchAlerts object and carries over
 * between calls, so the order of steps in a timeline matters.
 */
#include "QuillmereSender/WatchAlerts.hpp"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereSender/WatchSettings.hpp"

using namespace quillmere;
using Kind = WatchAlerts::Kind;
using Observation = WatchAlerts::Observation;
using Output = WatchAlerts::Output;
using Alert = WatchAlerts::Alert;

namespace {

// These texts are written out here instead of being taken from WatchAlerts, so a change of wording
// there makes the tests fail.
const std::string micText = "マイクが見つかりません";
const std::string sendText = "Quillmere の受け口につながりません";

const std::string micAdvice =
    "録音が抜けています。メニューの「マイクの設定を開く…」から、使うマイクと音量を確かめてください";
const std::string sendAdvice = "録音はこのコンピュータに貯めています（送れるようになったら送ります）";
const std::string systemDetail =
    "このコンピュータで音を出しているアプリがあるのに、相手の声が5分以上まったく入っていません";
const std::string resolvedSuffix = "（発表中のことで、いまは戻っています）";

// Each builder sets its own problem and leaves the other fields at their defaults. An empty
// Observation therefore means that all is well, and timelines use it to end an episode.
Observation mic(std::string problem = micText) {
    Observation o;
    o.micProblem = std::move(problem);
    return o;
}
Observation cannotSend(std::string problem = sendText) {
    Observation o;
    o.sendProblem = std::move(problem);
    return o;
}
Observation systemSilent() {
    Observation o;
    o.systemSilent = true;
    return o;
}
Observation micAndSystem() {
    Observation o = mic();
    o.systemSilent = true;
    return o;
}
// The count and the time are set independently, so a test can build pairs that disagree, such as a
// time with a count of zero or a count without a time.
Observation untaken(std::int64_t count, std::optional<double> oldest) {
    Observation o;
    o.unconsumed = count;
    if (oldest)
        o.oldestUnconsumed = Date(*oldest);
    return o;
}

// These three build complete outputs. An expected post also asserts that nothing is withdrawn, and
// an expected withdrawal that nothing is posted.
Output none() { return {}; }
Output posts(Alert alert) { return {{std::move(alert)}, {}}; }
Output withdraws(std::vector<std::string> identifiers) { return {{}, std::move(identifiers)}; }

Alert micAlert(const std::string& problem = micText) {
    return {"watch.micSilent", "マイクの音が入っていません", problem + "。" + micAdvice,
            Kind::micSilent};
}
Alert sendAlert(const std::string& problem = sendText) {
    return {"watch.cannotSend", "Quillmere に録音を送れません", problem + "。" + sendAdvice,
            Kind::cannotSend};
}

// Staying quiet during a presentation is on by default. Timelines that set presenting without
// giving settings rely on that to have their problems held.
WatchSettings quietOff() {
    WatchSettings s;
    s.quietWhilePresenting = false;
    return s;
}
// The set replaces the enabled kinds as a whole, so a kind left out of it is switched off.
WatchSettings only(std::set<Kind> kinds) {
    WatchSettings s;
    s.enabled = std::move(kinds);
    return s;
}

/// One watch check of a timeline and what it must give.
struct Step {
    // Designated initializers must follow this order of fields. A step that leaves out expected
    // still asserts that nothing is posted or withdrawn, while one that leaves out holding does
    // not check it.
    double t = 0;
    Observation observation = {};
    bool presenting = false;
    Output expected = {};
    std::optional<bool> holding = std::nullopt;  // checked when given
    WatchSettings settings = {};
};

// The object is passed by reference so that the caller can look at its report times or episodes
// after the last step.
void replay(WatchAlerts& alerts, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        SCOPED_TRACE("t = " + std::to_string(step.t));
        const auto output =
            alerts.update(step.observation, step.settings, step.presenting, Date(step.t));
        EXPECT_EQ(output.post, step.expected.post);
        EXPECT_EQ(output.withdraw, step.expected.withdraw);
        // One check gives at most one notification. Several problems that come due together after
        // a presentation are merged into a summary instead.
        EXPECT_LE(output.post.size(), 1u);
        if (step.holding) {
            EXPECT_EQ(alerts.holding(), *step.holding);
        }
    }
}

}  // namespace

TEST(WatchAlertsTests, MicrophoneSilentIsReportedAfterAMinuteOnceAndWithdrawnWhenItEnds) {
    WatchAlerts alerts;
    // At 4000 the report is 3940 seconds old, more than an hour, yet nothing is posted: an episode
    // is reported once however long it lasts. Only a new episode could bring another report.
    replay(alerts, {
                       {.t = 0, .observation = mic(), .expected = none()},
                       {.t = 45, .observation = mic(), .expected = none()},
                       {.t = 60, .observation = mic(), .expected = posts(micAlert())},
                       {.t = 4000, .observation = mic(), .expected = none()},
                       {.t = 4015, .observation = {}, .expected = withdraws({"watch.micSilent"})},
                       {.t = 4030, .observation = {}, .expected = none()},
                   });
    // The time kept is that of the report at 60, not that of the withdrawal at 4015. The hour's
    // wait is measured from it.
    EXPECT_EQ(alerts.lastShown(), (std::map<Kind, Date>{{Kind::micSilent, Date(60)}}));
    // The other tests compare against micAlert(), so the helper itself is checked once against the
    // full text. A mistake in joining its parts would otherwise go unnoticed.
    EXPECT_EQ(micAlert().body,
              "マイクが見つかりません。録音が抜けています。メニューの「マイクの設定を開く…」から、使"
              "うマイクと音量を確かめてください");
}

TEST(WatchAlertsTests, ThresholdsOfEachKind) {
    struct Case {
        const char* name;
        Observation observation;
        double quietUntil;  // the last check time that posts nothing
        double postsAt;
        std::string identifier;
        std::string body;
    };
    // Thresholds are inclusive. For the microphone the episode opens at 1000, stays quiet at
    // 1059.9 and is posted at 1060, exactly 60 seconds after it began.
    const Case cases[] = {
        {"microphone", mic(), 59.9, 60, "watch.micSilent", micText + "。" + micAdvice},
        {"sending", cannotSend(), 599, 600, "watch.cannotSend", sendText + "。" + sendAdvice},
        {"system sound", systemSilent(), 299, 300, "watch.systemSilent",
         systemDetail +
             "。メニューの「相手の音が入らないとき: サウンドの設定を開く…」から、デスクトップのサウ"
             "ンドの設定（PulseAudio・PipeWire）で出力の機器と音量を確かめてください（音を出して"
             "いないなら気にしなくて大丈夫です）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchAlerts alerts;
        // The first check can only open the episode, as its length is counted from here and not
        // from any earlier time.
        EXPECT_EQ(alerts.update(c.observation, {}, false, Date(1000)), none());
        EXPECT_EQ(alerts.update(c.observation, {}, false, Date(1000 + c.quietUntil)), none());
        const auto output = alerts.update(c.observation, {}, false, Date(1000 + c.postsAt));
        ASSERT_EQ(output.post.size(), 1u);
        EXPECT_EQ(output.post[0].identifier, c.identifier);
        EXPECT_EQ(output.post[0].body, c.body);
    }
}

/// Without a program that opens the sound settings the menu has no item into them, so the
/// advice names none and says what to install instead.
TEST(WatchAlertsTests, AdviceNamesTheMenusSoundItemsOnlyWhereTheyAreOffered) {
    for (Observation observation : {mic(), systemSilent()}) {
        SCOPED_TRACE(observation.micProblem ? "microphone" : "system sound");
        for (const bool openable : {true, false}) {
            SCOPED_TRACE(openable);
            observation.soundSettingsOpenable = openable;
            WatchAlerts alerts;
            alerts.update(observation, {}, false, Date(0));
            // A gap of 1000 seconds is past both thresholds in use, 60 for the microphone and 300
            // for the system sound, so one timeline serves both.
            const auto output = alerts.update(observation, {}, false, Date(1000));
            ASSERT_EQ(output.post.size(), 1u);
            const std::string& body = output.post[0].body;
            // The two checks are opposites: a body names a menu item or the package to install,
            // and must not contain both or neither.
            EXPECT_EQ(body.find("メニューの「") != std::string::npos, openable) << body;
            EXPECT_EQ(body.find("sudo apt install pavucontrol") != std::string::npos, !openable)
                << body;
        }
    }
}

TEST(WatchAlertsTests, ALaterEpisodeWaitsUntilAnHourAfterThePreviousReport) {
    WatchAlerts alerts;
    // The hour runs from the report at 60, not from the withdrawal at 120 or the new start at 660.
    // 60 + 3600 = 3660, so 3659 is still quiet. The late post carries the new episode's detail.
    replay(alerts,
           {
               {.t = 0, .observation = mic(), .expected = none()},
               {.t = 60, .observation = mic(), .expected = posts(micAlert())},
               {.t = 120, .observation = {}, .expected = withdraws({"watch.micSilent"})},
               // Ten minutes after the report a new episode starts and soon reaches
               // its minute, but must wait for the hour.
               {.t = 660, .observation = mic("別の理由"), .expected = none()},
               {.t = 720, .observation = mic("別の理由"), .expected = none()},
               {.t = 3659, .observation = mic("別の理由"), .expected = none()},
               {.t = 3660, .observation = mic("別の理由"), .expected = posts(micAlert("別の理由"))},
           });
}

TEST(WatchAlertsTests, AnEpisodeThatEndsWhileWaitingForTheHourIsNeverReported) {
    // The constructor takes the last report times. With one at 0, the episode from 100 is due at
    // 700 but may not be posted before 3600. Waiting for the hour is not holding, so when the
    // problem ends at 900 nothing is kept for later, and nothing is withdrawn because nothing was
    // shown.
    WatchAlerts alerts({{Kind::cannotSend, Date(0)}});
    replay(alerts, {
                       {.t = 100, .observation = cannotSend(), .expected = none()},
                       {.t = 800, .observation = cannotSend(), .expected = none()},
                       {.t = 900, .observation = {}, .expected = none(), .holding = false},
                       {.t = 4000, .observation = {}, .expected = none()},
                   });
}

TEST(WatchAlertsTests, ReportTimesKeptFromAnEarlierRunHoldBackTheNextReport) {
    // The episode has lasted its minute by 10,160, but the seeded report blocks it until 10,000 +
    // 3600 = 13,600. Losing the stored times on a restart would allow a repeat within the hour.
    WatchAlerts alerts({{Kind::micSilent, Date(10'000)}});
    replay(alerts, {
                       {.t = 10'100, .observation = mic(), .expected = none()},
                       {.t = 10'200, .observation = mic(), .expected = none()},
                       {.t = 13'600, .observation = mic(), .expected = posts(micAlert())},
                   });
    // A new report replaces the seeded time, so the next hour counts from here.
    EXPECT_EQ(alerts.lastShown().at(Kind::micSilent), Date(13'600));
}

TEST(WatchAlertsTests, UntakenRecordingsAreReportedWhenTheOldestHasWaitedTheSetMinutes) {
    const double now = 100'000;
    struct Case {
        const char* name;
        Observation observation;
        std::int64_t minutes;
        std::optional<std::string> detail;  // absent: nothing posted
    };
    // The age is compared with the set minutes: 3600 seconds meets 60 minutes, 3540 does not. With
    // -5 minutes the limit lies below zero, so even a time 120 seconds ahead is reported, worded
    // as one minute. The largest 64-bit count must not overflow when turned into seconds, since a
    // wrapped negative limit would report at once.
    const Case cases[] = {
        {"59 minutes old", untaken(3, now - 59 * 60), 60, std::nullopt},
        {"60 minutes old", untaken(3, now - 60 * 60), 60,
         "送った録音 3件が、1時間たっても Quillmere に取り込まれていません"},
        {"two days old", untaken(12, now - 2 * 86400 - 50), 60,
         "送った録音 12件が、2日たっても Quillmere に取り込まれていません"},
        {"none untaken although a time is given", untaken(0, now - 5 * 3600), 60, std::nullopt},
        {"no time given", untaken(4, std::nullopt), 60, std::nullopt},
        {"zero minutes reports at once", untaken(1, now), 0,
         "送った録音 1件が、1分たっても Quillmere に取り込まれていません"},
        {"negative minutes report even a time ahead of the clock", untaken(1, now + 120), -5,
         "送った録音 1件が、1分たっても Quillmere に取り込まれていません"},
        {"minutes beyond any clock never report", untaken(1, 0),
         std::numeric_limits<std::int64_t>::max(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchSettings settings;
        settings.notConsumedMinutes = c.minutes;
        // A new object and a single update are enough here. The waiting time is measured from the
        // oldest recording, not from the first check that saw it, so no earlier call is needed.
        WatchAlerts alerts;
        const auto output = alerts.update(c.observation, settings, false, Date(now));
        if (!c.detail) {
            EXPECT_EQ(output, none());
            // Below the limit no episode is opened at all. This differs from the other kinds,
            // where an episode exists while its threshold is still running.
            EXPECT_TRUE(alerts.episodes().empty());
            continue;
        }
        EXPECT_EQ(output, posts({"watch.notConsumed", "Quillmere が録音を取り込んでいません",
                                 *c.detail + "。Quillmere の機器がスリープしているか、Quillmere "
                                             "が止まっているかもしれません",
                                 Kind::notConsumed}));
    }
}

TEST(WatchAlertsTests, DisabledKindsStartNothingAndLoseWhatTheyHad) {
    WatchAlerts alerts;
    const auto noMic = only({Kind::cannotSend, Kind::notConsumed, Kind::systemSilent});
    // Time spent switched off does not count. The microphone was already failing at 0, but its
    // minute starts at 130, so 189 is quiet and 190 posts. Switching off at 200 withdraws the
    // notification although the problem goes on.
    replay(alerts, {
                       {.t = 0, .observation = mic(), .expected = none(), .settings = noMic},
                       {.t = 120, .observation = mic(), .expected = none(), .settings = noMic},
                       // Switched on again, the microphone starts its minute only now.
                       {.t = 130, .observation = mic(), .expected = none()},
                       {.t = 189, .observation = mic(), .expected = none()},
                       {.t = 190, .observation = mic(), .expected = posts(micAlert())},
                       // Switched off while shown: the notification goes.
                       {.t = 200,
                        .observation = mic(),
                        .expected = withdraws({"watch.micSilent"}),
                        .settings = noMic},
                       {.t = 210, .observation = mic(), .expected = none(), .settings = noMic},
                   });
    // The microphone is still failing in the last step, so an empty list shows that a disabled
    // kind keeps no episode.
    EXPECT_TRUE(alerts.episodes().empty());
}

TEST(WatchAlertsTests, DisablingAKindForgetsWhatWasMissedOfIt) {
    WatchAlerts alerts;
    // The problem comes due at 60 and ends at 70, so it is held as missed. One check with the kind
    // disabled is enough to drop it: at 90 the default settings enable it again and the
    // presentation is over, yet nothing is posted.
    replay(
        alerts,
        {
            {.t = 0, .observation = mic(), .presenting = true, .expected = none()},
            {.t = 60, .observation = mic(), .presenting = true, .expected = none()},
            {.t = 70, .observation = {}, .presenting = true, .expected = none(), .holding = true},
            {.t = 80,
             .observation = {},
             .presenting = true,
             .expected = none(),
             .holding = false,
             .settings = only({Kind::cannotSend})},
            {.t = 90, .observation = {}, .expected = none(), .holding = false},
        });
}

TEST(WatchAlertsTests, AProblemDueDuringAPresentationIsHeldAndPostedAfterwards) {
    WatchAlerts alerts;
    // The threshold keeps running during a presentation, so holding starts at 600 and not at 599.
    // The post at 915 uses the detail seen last, not the one that was current when the problem
    // came due. From then on it is an ordinary episode and is withdrawn when it ends.
    replay(alerts,
           {
               {.t = 0, .observation = cannotSend(), .presenting = true, .expected = none()},
               {.t = 599,
                .observation = cannotSend(),
                .presenting = true,
                .expected = none(),
                .holding = false},
               {.t = 600,
                .observation = cannotSend(),
                .presenting = true,
                .expected = none(),
                .holding = true},
               {.t = 900,
                .observation = cannotSend("届きません"),
                .presenting = true,
                .expected = none(),
                .holding = true},
               {.t = 915,
                .observation = cannotSend("届きません"),
                .expected = posts(sendAlert("届きません")),
                .holding = false},
               {.t = 930, .observation = {}, .expected = withdraws({"watch.cannotSend"})},
           });
}

TEST(WatchAlertsTests, AHeldProblemThatEndedIsPostedAsResolvedAfterThePresentation) {
    WatchAlerts alerts;
    // The detail changes at 60, so the later text is the one posted. The resolved form puts a
    // suffix after it and leaves out the advice, as there is nothing left to do. At 120 it is not
    // withdrawn, because its episode ended before it was posted.
    replay(
        alerts,
        {
            {.t = 0, .observation = mic("一つ目"), .presenting = true, .expected = none()},
            {.t = 60, .observation = mic("二つ目"), .presenting = true, .expected = none()},
            // Ending while held keeps the last detail, withdraws nothing.
            {.t = 75, .observation = {}, .presenting = true, .expected = none(), .holding = true},
            {.t = 90, .observation = {}, .presenting = true, .expected = none()},
            {.t = 105,
             .observation = {},
             .expected = posts({"watch.micSilent", "マイクの音が入っていません",
                                "二つ目" + resolvedSuffix, Kind::micSilent}),
             .holding = false},
            {.t = 120, .observation = {}, .expected = none()},
        });
    // A post about a problem that is already over counts as a report too, so it starts the hour
    // for its kind.
    EXPECT_EQ(alerts.lastShown().at(Kind::micSilent), Date(105));
}

TEST(WatchAlertsTests, TwoProblemsDueAtTheEndOfAPresentationMakeOneSummary) {
    WatchAlerts alerts;
    // The microphone is due at 60 and the system sound at 300, so both are held when the
    // presentation ends at 315. The summary has an identifier of its own and no kind, since it
    // stands for more than one.
    replay(
        alerts,
        {
            {.t = 0, .observation = micAndSystem(), .presenting = true, .expected = none()},
            {.t = 300, .observation = micAndSystem(), .presenting = true, .expected = none()},
            {.t = 315,
             .observation = micAndSystem(),
             .expected = posts({"watch.summary", "Quillmere Recorder のお知らせ（2件）",
                                "・マイクの音が入っていません：" + micText +
                                    "\n・相手の声が入っていません：" + systemDetail,
                                std::nullopt}),
             .holding = false},
            // Each episode still withdraws its own notification; nothing withdraws the
            // summary.
            {.t = 330, .observation = systemSilent(), .expected = withdraws({"watch.micSilent"})},
            {.t = 345, .observation = {}, .expected = withdraws({"watch.systemSilent"})},
        });
    // Being listed in a summary counts as a report for each kind in it, so both begin their hour
    // at 315.
    EXPECT_EQ(alerts.lastShown(), (std::map<Kind, Date>{{Kind::micSilent, Date(315)},
                                                        {Kind::systemSilent, Date(315)}}));
}

TEST(WatchAlertsTests, ASummaryMarksTheProblemsThatHaveEnded) {
    WatchAlerts alerts;
    Observation sendAndMic = cannotSend();
    sendAndMic.micProblem = micText;
    // Both problems are held by 600, and the microphone recovers at 615. In the summary the
    // problem that goes on comes with its detail, while the ended one has just its title and the
    // mark that it is over.
    replay(alerts,
           {
               {.t = 0, .observation = sendAndMic, .presenting = true, .expected = none()},
               {.t = 600, .observation = sendAndMic, .presenting = true, .expected = none()},
               {.t = 615, .observation = cannotSend(), .presenting = true, .expected = none()},
               {.t = 630,
                .observation = cannotSend(),
                .expected = posts({"watch.summary", "Quillmere Recorder のお知らせ（2件）",
                                   "・Quillmere に録音を送れません：" + sendText +
                                       "\n・マイクの音が入っていません（いまは戻っています）",
                                   std::nullopt})},
           });
}

TEST(WatchAlertsTests, WhatWasMissedIsDroppedWhenTheKindHasANewEpisodeOrWasJustReported) {
    {
        SCOPED_TRACE("a new episode reports for itself");
        WatchAlerts alerts;
        // The first episode is held as missed at 70. A second one opens at 80, so when the
        // presentation ends at 90 the missed one is dropped instead of posted. The second must
        // last its own minute: 80 + 60 = 140.
        replay(alerts, {
                           {.t = 0, .observation = mic("前"), .presenting = true},
                           {.t = 60, .observation = mic("前"), .presenting = true},
                           {.t = 70, .observation = {}, .presenting = true, .holding = true},
                           {.t = 80, .observation = mic("後"), .presenting = true},
                           {.t = 90, .observation = mic("後"), .holding = false},
                           {.t = 139, .observation = mic("後")},
                           {.t = 140, .observation = mic("後"), .expected = posts(micAlert("後"))},
                       });
    }
    {
        // Only a clock set back can bring the last report within the hour again.
        SCOPED_TRACE("reported less than an hour ago");
        WatchAlerts alerts({{Kind::micSilent, Date(0)}});
        // At 4060 the report at 0 is over an hour old, so the problem is held. At 3000 the same
        // report is less than 3600 seconds old again, and the missed problem is dropped.
        replay(alerts, {
                           {.t = 4000, .observation = mic(), .presenting = true},
                           {.t = 4060, .observation = mic(), .presenting = true},
                           {.t = 4070, .observation = {}, .presenting = true, .holding = true},
                           {.t = 3000, .observation = {}, .holding = false},
                       });
        // The problem is discarded, not postponed: nothing is left that a later check could post
        // once the hour is over.
        EXPECT_TRUE(alerts.missed().empty());
    }
}

TEST(WatchAlertsTests, PresentingWithoutQuietBehavesAsNotPresenting) {
    // The timeline covers both a post and a withdrawal: the microphone is due at 60 and gone by
    // 200, and the system sound is due at 300 and gone by 400.
    const std::vector<std::pair<double, Observation>> timeline = {
        {0, micAndSystem()}, {60, micAndSystem()}, {200, systemSilent()}, {300, systemSilent()},
        {400, {}},
    };
    // Two objects get the same timeline and settings and differ in the presenting flag alone, so
    // any difference in output comes from that flag.
    WatchAlerts presenting, plain;
    for (const auto& [t, observation] : timeline) {
        SCOPED_TRACE("t = " + std::to_string(t));
        const auto a = presenting.update(observation, quietOff(), true, Date(t));
        const auto b = plain.update(observation, quietOff(), false, Date(t));
        EXPECT_EQ(a, b);
        EXPECT_FALSE(presenting.holding());
    }
    EXPECT_EQ(presenting.lastShown(), plain.lastShown());
    // Equal results would also come from two objects that post nothing. Two report times prove
    // that both problems were really reported.
    EXPECT_EQ(presenting.lastShown().size(), 2u);
}

TEST(WatchAlertsTests, ElapsedWording) {
    struct Case {
        double seconds;
        const char* expected;
    };
    // Values are rounded down, with one minute as the least, which also covers negative spans and
    // NaN. Under ten minutes past a full hour the minutes are left out: 65 minutes reads as one
    // hour, 70 as one hour and ten minutes. From 1440 minutes on only whole days are given, so
    // 3000 minutes, a little over two days, reads as two days.
    const Case cases[] = {
        {0, "1分"},
        {30, "1分"},
        {60, "1分"},
        {119, "1分"},
        {120, "2分"},
        {59 * 60 + 59, "59分"},
        {60 * 60, "1時間"},
        {65 * 60, "1時間"},
        {69 * 60 + 59, "1時間"},
        {70 * 60, "1時間10分"},
        {1439 * 60, "23時間59分"},
        {1440 * 60, "1日"},
        {2879 * 60, "1日"},
        {3000 * 60, "2日"},
        {-500, "1分"},
        {std::nan(""), "1分"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(WatchAlerts::elapsed(c.seconds), c.expected);
    }
    // A span beyond any clock still gives a count of days.
    EXPECT_TRUE(WatchAlerts::elapsed(1e300).ends_with("日"));
}

TEST(WatchAlertsTests, IdentifiersAndTitles) {
    // A notification is withdrawn by its identifier, so the text used when posting and when
    // withdrawing must be the same for a kind.
    EXPECT_EQ(WatchAlerts::identifier(Kind::micSilent), "watch.micSilent");
    EXPECT_EQ(WatchAlerts::identifier(Kind::notConsumed), "watch.notConsumed");
    EXPECT_EQ(WatchAlerts::summaryIdentifier, "watch.summary");
    EXPECT_EQ(title(Kind::cannotSend), "Quillmere に録音を送れません");
    EXPECT_EQ(title(Kind::systemSilent), "相手の声が入っていません");
}

TEST(WatchAlertsTests, RecordsHashOverTheirFields) {
    // The seven values differ pairwise, some in a single field, such as the three with a count and
    // a time. If equality ignored one of those fields, two of them would merge and the size would
    // drop.
    const std::unordered_set<Observation> observations = {
        mic(),           mic("other"),    cannotSend(),  untaken(1, 5.0),
        untaken(1, 6.0), untaken(2, 5.0), systemSilent()};
    EXPECT_EQ(observations.size(), 7u);
    const std::unordered_set<Output> outputs = {none(), posts(micAlert()), posts(sendAlert()),
                                                withdraws({"watch.micSilent"})};
    EXPECT_EQ(outputs.size(), 4u);
    // This output is built anew, so finding it requires equal values to give equal hashes. The
    // sizes alone would not show that.
    EXPECT_TRUE(outputs.contains(posts(micAlert())));
}
