/*
 * Drives a ConversationBrowser and checks what it lists, finds and announces. In the harness-based
 * tests time moves only through advance, and searches wait as jobs until the test runs them, so a
 * test can finish them late or out of order. A changed query waits out a delay, becomes one
 * background job and then sets results; period, source and kind changes reload the list, or search
 * again in search mode. Newer requests win over older ones, for searches and list reads alike. A
 * few tests use the default timer and worker instead and wait for signals.
 */
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereUITests/Browser/BrowserHarness.hpp"
#include "Support/BrowserFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/LocalTime.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::addFixtureConversation;
using testing::BrowserHarness;
using testing::FixtureConversation;
using testing::FixtureLine;
using testing::localTime;

/// A library whose lines tell the searches apart: "予" alone also finds the budget meeting,
/// "予定表" does not.
struct SearchLibrary : BrowserHarness {
    // Ids in the order of seeding, which the tests rely on: 0 and 1 contain "予定表", 2 is the budget
    // meeting and 3 comes from "書斎の Mac".
    std::vector<std::int64_t> ids;
    SearchLibrary() {
        ids = testing::seedBrowserLibrary(library.store(), now);
        // The base class has already built the browser when the library is seeded, so the list has
        // to be read again before the tests can count on four conversations.
        browser->reload();
    }
};

// Every keystroke restarts the 250 ms delay. The texts are set at 0, 100 and 200 ms, so the search
// is due at 450 ms: nothing has started at 449, one job exists at 450. A delay counted from the
// first keystroke would have started a job at 250.
TEST(ConversationBrowserTests, ThreeKeystrokesWithinTheDelayRunOneSearchForTheWholeText) {
    SearchLibrary h;
    h.browser->setQuery("予");
    h.advance(100ms);
    h.browser->setQuery("予定");
    h.advance(100ms);
    h.browser->setQuery("予定表");
    // Searching is reported from the keystroke on, while the delay still runs and no job exists.
    EXPECT_TRUE(h.browser->isSearching());
    h.advance(249ms);
    EXPECT_TRUE(h.backgroundJobs.empty());
    h.advance(1ms);
    ASSERT_EQ(h.backgroundJobs.size(), 1u);
    h.runBackground(0);
    EXPECT_FALSE(h.browser->isSearching());
    // The earlier texts would also have found the budget meeting (ids[2]).
    EXPECT_EQ(h.resultIDs(), (std::vector<std::int64_t>{h.ids[0], h.ids[1]}));
    // Leaves time for a timer of the two earlier texts to fire; the count stays at one because
    // they were replaced.
    h.advance(1s);
    EXPECT_EQ(h.backgroundJobs.size(), 1u);
}

// Both searches are started, then finished in reverse order. The answer for "予定表" would bring
// ids[0] and ids[1], so the unchanged ids[2] shows that it was discarded.
TEST(ConversationBrowserTests, AnAnswerThatArrivesAfterANewerSearchIsNeverShown) {
    SearchLibrary h;
    h.browser->setQuery("予定表");
    h.advance(250ms);
    h.browser->setQuery("予算の");
    h.advance(250ms);
    ASSERT_EQ(h.backgroundJobs.size(), 2u);
    h.runBackground(1);
    EXPECT_EQ(h.resultIDs(), (std::vector<std::int64_t>{h.ids[2]}));
    EXPECT_FALSE(h.browser->isSearching());
    // Created after the newer answer was applied, so it counts only what the late one causes. A
    // dropped answer must not even announce a change.
    QSignalSpy results(h.browser.get(), &ConversationBrowser::resultsChanged);
    h.runBackground(0);
    EXPECT_EQ(h.resultIDs(), (std::vector<std::int64_t>{h.ids[2]}));
    EXPECT_EQ(results.count(), 0);
}

// Here the older job ends first. Its answer must neither fill the results nor end the searching
// state, which now belongs to job 1.
TEST(ConversationBrowserTests, AStaleAnswerIsDroppedWhileTheNewerSearchStillRuns) {
    SearchLibrary h;
    h.browser->setQuery("予定表");
    h.advance(250ms);
    h.browser->setQuery("予算の");
    h.advance(250ms);
    h.runBackground(0);
    EXPECT_TRUE(h.browser->results().empty());
    EXPECT_TRUE(h.browser->isSearching());
}

TEST(ConversationBrowserTests, QueriesWithoutTermsStayInListMode) {
    // An ASCII space, an ideographic space and a mix of both with a tab: each counts as blank.
    for (const char* query : {" ", "　", " \t　 "}) {
        SCOPED_TRACE(query);
        SearchLibrary h;
        h.browser->setQuery(query);
        // One second is four times the delay, so a search that was wrongly scheduled would have
        // shown up as a job by now.
        h.advance(1s);
        EXPECT_FALSE(h.browser->isSearchMode());
        EXPECT_FALSE(h.browser->isSearching());
        EXPECT_TRUE(h.backgroundJobs.empty());
        EXPECT_EQ(h.browser->conversations().size(), 4u);
    }
}

// The first search is left unfinished on purpose: repeating its text neither queues a second job
// nor announces the query again, even while the answer is outstanding.
TEST(ConversationBrowserTests, SettingTheSameQueryStartsNothing) {
    SearchLibrary h;
    h.browser->setQuery("予定表");
    h.advance(250ms);
    QSignalSpy query(h.browser.get(), &ConversationBrowser::queryChanged);
    h.browser->setQuery("予定表");
    h.advance(1s);
    EXPECT_EQ(h.backgroundJobs.size(), 1u);
    EXPECT_EQ(query.count(), 0);
}

TEST(ConversationBrowserTests, EmptyingTheQueryCancelsTheWaitingSearchAndShowsTheListAtOnce) {
    SearchLibrary h;
    h.browser->setQuery("予定表");
    h.advance(250ms);
    h.runBackground(0);
    ASSERT_EQ(h.browser->results().size(), 2u);
    h.browser->setQuery("予算の");
    EXPECT_TRUE(h.browser->isSearching());
    // Goes straight into the store, so the browser knows nothing of it. The count of five below
    // proves that emptying the query reads the list again instead of showing the four rows from
    // before.
    testing::addFixtureConversation(h.library.store(), {.startedAt = h.now, .title = "新しい会話"});
    h.browser->setQuery("");
    EXPECT_FALSE(h.browser->isSearching());
    EXPECT_TRUE(h.browser->results().empty());
    EXPECT_EQ(h.browser->conversations().size(), 5u);
    // Runs past the moment when "予算の" would have been searched. The one job counted is the
    // finished search for "予定表".
    h.advance(1s);
    EXPECT_EQ(h.backgroundJobs.size(), 1u);
}

// Only typing is delayed. Neither conversation with "予定表" is a meeting, so the filtered search
// finds nothing, and an empty set of kinds lifts the filter and brings both back.
TEST(ConversationBrowserTests, AFilterChangeInSearchModeSearchesAgainAtOnceWithTheNewFilter) {
    SearchLibrary h;
    h.browser->setQuery("予定表");
    h.advance(250ms);
    h.runBackground(0);
    h.browser->setSelectedKinds({ConversationKind::meeting});
    ASSERT_EQ(h.backgroundJobs.size(), 2u);  // no debounce
    h.runBackground(1);
    EXPECT_TRUE(h.browser->results().empty());
    h.browser->setSelectedKinds({});
    h.runBackground(2);
    EXPECT_EQ(h.browser->results().size(), 2u);
}

TEST(ConversationBrowserTests, AFailingSearchShowsNoResultsAndStopsSearching) {
    SearchLibrary h;
    // The table goes before the job runs, so the failure happens inside the background work and
    // has to come back as an empty answer; otherwise the browser would go on searching forever.
    h.library.db().execute("DROP TABLE search_index");
    h.browser->setQuery("予定表");
    h.advance(250ms);
    h.runBackground(0);
    EXPECT_TRUE(h.browser->results().empty());
    EXPECT_FALSE(h.browser->isSearching());
    EXPECT_FALSE(h.browser->notice().has_value());
}

TEST(ConversationBrowserTests, PeriodsSelectTheirDays) {
    testing::ScopedTimeZone zone("Asia/Tokyo");
    BrowserHarness h;
    // Shortly after midnight.
    h.now = localTime(2026, 12, 15, 0, 10);
    // Each limit has a row on either side of it. With now at 00:10 on 15 December, today begins at
    // midnight, the week at 00:10 on 8 December and the month at 00:10 on 15 November. So 00:20 on
    // the 8th is within the week and 00:05 is not.
    struct Row {
        const char* title;
        Date startedAt;
    };
    const Row rows[] = {
        {"今日", localTime(2026, 12, 15, 0, 5)},
        {"昨夜", localTime(2026, 12, 14, 23, 50)},
        {"七日前の後", localTime(2026, 12, 8, 0, 20)},
        {"七日前の前", localTime(2026, 12, 8, 0, 5)},
        {"三十日前の後", localTime(2026, 11, 15, 0, 15)},
        {"三十日前の前", localTime(2026, 11, 15, 0, 5)},
    };
    for (const auto& row : rows)
        addFixtureConversation(h.library.store(), {.startedAt = row.startedAt, .title = row.title});

    // The two dates matter only for the custom period; the other cases leave them at their
    // defaults. Expected titles are in list order, newest first.
    struct Case {
        const char* name;
        Period period;
        Date from, to;
        std::vector<std::string> expected;
    };
    // Noon, to show that custom limits count as whole days: with the same moment as first and last
    // day, the row at 23:50 is still found. In the same way a first day given as 23:00 on the 8th
    // includes the row at 00:05.
    const Date day14 = localTime(2026, 12, 14, 12, 0);
    const Case cases[] = {
        {"all",
         Period::all,
         {},
         {},
         {"今日", "昨夜", "七日前の後", "七日前の前", "三十日前の後", "三十日前の前"}},
        {"today", Period::today, {}, {}, {"今日"}},
        {"week", Period::week, {}, {}, {"今日", "昨夜", "七日前の後"}},
        {"month",
         Period::month,
         {},
         {},
         {"今日", "昨夜", "七日前の後", "七日前の前", "三十日前の後"}},
        {"one custom day", Period::custom, day14, day14, {"昨夜"}},
        {"custom days",
         Period::custom,
         localTime(2026, 12, 8, 23, 0),
         day14,
         {"昨夜", "七日前の後", "七日前の前"}},
        {"first day after last", Period::custom, day14, localTime(2026, 12, 8, 12, 0), {}},
    };
    // One browser serves all cases, so each must fully replace the selection of the one before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.period == Period::custom) {
            h.browser->setCustomFrom(c.from);
            h.browser->setCustomTo(c.to);
        }
        // The first case sets the period a new browser already has. That still reloads, which is
        // how the rows added above get into the list.
        h.browser->setPeriod(c.period);
        EXPECT_EQ(h.listTitles(), c.expected);
    }
}

TEST(ConversationBrowserTests, CustomDaysStartSevenCalendarDaysBeforeCreation) {
    // Tokyo has no clock changes, so seven calendar days are exactly 7 * 86,400 seconds and the
    // sum below holds.
    testing::ScopedTimeZone zone("Asia/Tokyo");
    BrowserHarness h;
    EXPECT_EQ(h.browser->customTo(), testing::TestLibrary::fixedNow);
    EXPECT_EQ(h.browser->customFrom(), testing::TestLibrary::fixedNow.adding(-7 * 86'400));
}

TEST(ConversationBrowserTests, CustomDaysReloadOnlyInTheCustomPeriod) {
    BrowserHarness h;
    // Twenty days back lies outside the week, so the two periods show different rows.
    const Date old = h.now.adding(-20 * 86'400);
    addFixtureConversation(h.library.store(), {.startedAt = old, .title = "古い会話"});
    addFixtureConversation(h.library.store(), {.startedAt = h.now.adding(-60), .title = "新しい"});
    h.browser->setPeriod(Period::week);
    EXPECT_EQ(h.listTitles(), (std::vector<std::string>{"新しい"}));
    QSignalSpy list(h.browser.get(), &ConversationBrowser::conversationsChanged);
    // Outside the custom period the days are only stored. Switching to it below picks them up and
    // selects the single day of the old conversation.
    h.browser->setCustomFrom(old);
    h.browser->setCustomTo(old);
    EXPECT_EQ(list.count(), 0);
    h.browser->setPeriod(Period::custom);
    EXPECT_EQ(h.listTitles(), (std::vector<std::string>{"古い会話"}));
}

// Choosing the current period acts as a refresh: the property does not change, so periodChanged
// stays silent, but a conversation added behind the browser's back appears.
TEST(ConversationBrowserTests, SettingTheSamePeriodReloadsAllTheSame) {
    BrowserHarness h;
    h.browser->reload();
    EXPECT_TRUE(h.browser->conversations().empty());
    addFixtureConversation(h.library.store(), {.title = "後から来た会話"});
    QSignalSpy period(h.browser.get(), &ConversationBrowser::periodChanged);
    h.browser->setPeriod(Period::all);
    EXPECT_EQ(period.count(), 0);
    EXPECT_EQ(h.listTitles(), (std::vector<std::string>{"後から来た会話"}));
}

TEST(ConversationBrowserTests, SourcesAndKindsFilterTheList) {
    SearchLibrary h;
    EXPECT_EQ(h.browser->sources(), (std::vector<std::string>{"この Mac", "書斎の Mac"}));
    h.browser->setSelectedSources({"書斎の Mac"});
    ASSERT_EQ(h.browser->conversations().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(h.browser->conversations(), 0).id,
              quillmere::testing::item(h.ids, 3));
    // An empty set means every source, not none. Lifting this filter first leaves the count below
    // to the kinds alone.
    h.browser->setSelectedSources({});
    h.browser->setSelectedKinds({ConversationKind::meeting, ConversationKind::voicememo});
    EXPECT_EQ(h.browser->conversations().size(), 2u);
}

TEST(ConversationBrowserTests, KeepingTheSearchLeavesResultsAndListAlone) {
    SearchLibrary h;
    h.browser->setQuery("予定表");
    h.advance(250ms);
    h.runBackground(0);
    // Copies, not references, so the comparison after the refresh is with the earlier state.
    const auto results = h.browser->results();
    const auto list = h.browser->conversations();
    // Matches the query and is the newest, so it would show up in the results and in the list if
    // either were read again. Only its source may appear, as the third.
    addFixtureConversation(
        h.library.store(),
        {.startedAt = h.now, .source = "台所の Mac", .lines = {{0, 2, "予定表をもう一度"}}});
    h.browser->refreshKeepingSearch();
    EXPECT_EQ(h.browser->results(), results);
    EXPECT_EQ(h.browser->conversations(), list);
    EXPECT_EQ(h.browser->sources().size(), 3u);
    EXPECT_EQ(h.backgroundJobs.size(), 1u);
}

// The two refreshes treat a failed read differently: refreshKeepingSearch leaves the old list
// standing, while reload empties it.
TEST(ConversationBrowserTests, KeepingTheSearchKeepsTheListWhenTheStoreFails) {
    SearchLibrary h;
    const auto list = h.browser->conversations();
    const auto sources = h.browser->sources();
    h.library.db().execute("DROP TABLE conversation_recordings");
    h.browser->refreshKeepingSearch();
    EXPECT_EQ(h.browser->conversations(), list);
    h.browser->reload();
    EXPECT_TRUE(h.browser->conversations().empty());
    EXPECT_EQ(h.browser->sources(), sources);  // sources come from recordings, still readable
}

// Without a store even the delay is not started: setting a query creates no timer and does not
// report searching, which no answer could ever end.
TEST(ConversationBrowserTests, WithoutAStoreNothingLoadsAndNoSearchStarts) {
    BrowserHarness h(false);
    h.browser->reload();
    h.browser->setQuery("予定表");
    h.advance(1s);
    h.browser->setPeriod(Period::today);
    EXPECT_TRUE(h.browser->conversations().empty());
    EXPECT_TRUE(h.browser->sources().empty());
    EXPECT_TRUE(h.browser->results().empty());
    EXPECT_FALSE(h.browser->isSearching());
    EXPECT_TRUE(h.timers.empty());
    EXPECT_TRUE(h.backgroundJobs.empty());
    EXPECT_FALSE(h.browser->notice().has_value());
}

TEST(ConversationBrowserTests, FieldsAnnounceOnlyChangedValues) {
    BrowserHarness h;
    QSignalSpy notice(h.browser.get(), &ConversationBrowser::noticeChanged);
    QSignalSpy selection(h.browser.get(), &ConversationBrowser::selectionChanged);
    QSignalSpy rows(h.browser.get(), &ConversationBrowser::rowProgressChanged);
    h.browser->setNotice("保存しました");
    h.browser->setNotice("保存しました");
    h.browser->setSelection(3);
    h.browser->setSelection(3);
    const RowKey key{"この Mac", Date(5)};
    h.browser->setRowProgress(key, JobProgress{Stage::transcribe, 0.5});
    h.browser->setRowProgress(key, JobProgress{Stage::transcribe, 0.5});
    EXPECT_EQ(notice.count(), 1);
    EXPECT_EQ(selection.count(), 1);
    EXPECT_EQ(rows.count(), 2);  // one entry changed in place announces every time
    // Replacing all the entries at once does compare, unlike the change of one entry: handing back
    // what the browser already holds announces nothing.
    h.browser->setRowProgress(h.browser->rowProgress());
    EXPECT_EQ(rows.count(), 2);
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

TEST(ConversationBrowserTests, TheDefaultTimerAndThreadDeliverTheSearch) {
    testing::TestLibrary library;
    auto ids = testing::seedBrowserLibrary(library.store(), testing::TestLibrary::fixedNow);
    ConversationBrowser browser(library.shared());
    browser.reload();
    // Listens before the query is set, so the signal cannot be missed. The wait below runs the
    // event loop, which the timer and the answer from the worker both need.
    QSignalSpy results(&browser, &ConversationBrowser::resultsChanged);
    browser.setQuery("予算の");
    EXPECT_TRUE(browser.isSearching());
    ASSERT_TRUE(results.wait(5000));
    EXPECT_FALSE(browser.isSearching());
    ASSERT_EQ(browser.results().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(browser.results(), 0).id(),
              quillmere::testing::item(ids, 2));
}

TEST(ConversationBrowserTests, AnAnswerForADestroyedBrowserIsDropped) {
    testing::TestLibrary library;
    testing::seedBrowserLibrary(library.store(), testing::TestLibrary::fixedNow);
    std::vector<std::function<void()>> jobs;
    BrowserEnvironment environment;
    // Holds the work back so that the test can run it after the browser is gone. The list of jobs
    // is declared before the browser and outlives it.
    environment.background = [&](std::function<void()> work) { jobs.push_back(std::move(work)); };
    auto browser = std::make_unique<ConversationBrowser>(library.shared(), environment);
    browser->setQuery("予定表");
    browser->refresh();  // searches at once
    ASSERT_EQ(jobs.size(), 1u);
    // The job still exists but its browser does not. The test passes if running it and delivering
    // its answer touches nothing destroyed, so there is no expectation afterwards.
    browser.reset();
    jobs[0]();
    testing::BrowserHarness::deliver();  // nothing left to reach
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// The row at 12:30 lies between the two possible limits, so a week counted as 168 hours would lose
// it. The row at 11:30 is outside by either count.
TEST(ConversationBrowserTests, AWeekIsSevenCalendarDaysAcrossAClockChange) {
    testing::ScopedTimeZone zone("America/New_York");  // clocks went back on 1 November 2026
    testing::BrowserHarness h;
    h.now = testing::localTime(2026, 11, 3, 12, 0);
    // 7 calendar days back is 12:00 on 27 October, 169 hours earlier; 168 hours would be 13:00.
    testing::addFixtureConversation(
        h.library.store(), {.startedAt = testing::localTime(2026, 10, 27, 12, 30), .title = "内"});
    testing::addFixtureConversation(
        h.library.store(), {.startedAt = testing::localTime(2026, 10, 27, 11, 30), .title = "外"});
    h.browser->setPeriod(Period::week);
    EXPECT_EQ(h.listTitles(), (std::vector<std::string>{"内"}));
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// Reduces a list to its ids in order, so that comparisons cover which conversations are shown and
// in what sequence, but not their other fields.
std::vector<std::int64_t> idsOf(const std::vector<Conversation>& list) {
    std::vector<std::int64_t> out;
    for (const auto& c : list)
        out.push_back(c.id);
    return out;
}

TEST(ConversationBrowserTests, TheDefaultWorkerReadsTheListOffTheMainThread) {
    testing::TestLibrary library;
    testing::seedBrowserLibrary(library.store(), testing::TestLibrary::fixedNow);
    ConversationBrowser browser(library.shared());
    QSignalSpy list(&browser, &ConversationBrowser::conversationsChanged);
    browser.reload();
    // Nothing was read on this thread: the list and the sources come through the event loop.
    EXPECT_TRUE(browser.conversations().empty());
    EXPECT_TRUE(browser.sources().empty());
    ASSERT_TRUE(list.wait(5000));
    EXPECT_EQ(idsOf(browser.conversations()), idsOf(library.store().conversations({}, 500)));
    EXPECT_EQ(browser.sources(), library.store().sources());
    EXPECT_FALSE(browser.sources().empty());
}

TEST(ConversationBrowserTests, ALateListAnswerNeverReplacesANewerOne) {
    testing::BrowserHarness h(true, true);
    testing::seedBrowserLibrary(h.library.store(), h.now);
    const auto all = idsOf(h.library.store().conversations({}, 500));
    SearchFilter meetingsOnly;
    meetingsOnly.kinds = {ConversationKind::meeting};
    const auto meetings = idsOf(h.library.store().conversations(meetingsOnly, 500));
    // If both lists were equal, the test could not tell an old answer from a new one.
    ASSERT_NE(all, meetings);
    h.browser->reload();                                       // sources and the whole list
    h.browser->setSelectedKinds({ConversationKind::meeting});  // the meetings only
    h.browser->refreshKeepingSearch();                         // sources and meetings again
    ASSERT_EQ(h.listJobs.size(), 3u);
    EXPECT_TRUE(h.browser->conversations().empty());  // nothing is applied before it is read
    // The newest request is answered first. It carries both sources and list, so it outdates job 1
    // for the list and job 0 for both.
    h.runListJob(2);
    EXPECT_EQ(idsOf(h.browser->conversations()), meetings);
    EXPECT_EQ(h.browser->sources(), h.library.store().sources());
    // The older answers arrive late, after the library changed: neither list nor sources move.
    testing::addFixtureConversation(h.library.store(), {.startedAt = h.now, .source = "台所"});
    h.runListJob(1);
    h.runListJob(0);
    EXPECT_EQ(idsOf(h.browser->conversations()), meetings);
    // The store now knows one source more than the browser, because the late answer of job 0 was
    // not applied.
    EXPECT_EQ(h.browser->sources().size(), h.library.store().sources().size() - 1);
}

TEST(ConversationBrowserTests, EachRefreshAsksForWhatItShowsOnly) {
    struct Case {
        const char* name;
        std::function<void(ConversationBrowser&)> act;
        // How many list reads the action may queue. Emptying a query costs one, for the return to
        // the list; refreshing in search mode costs none, as only the search is repeated.
        std::size_t loads;
    };
    const Case cases[] = {
        {"reload", [](ConversationBrowser& b) { b.reload(); }, 1},
        {"refresh", [](ConversationBrowser& b) { b.refresh(); }, 1},
        {"keeping the search", [](ConversationBrowser& b) { b.refreshKeepingSearch(); }, 1},
        {"period", [](ConversationBrowser& b) { b.setPeriod(Period::month); }, 1},
        {"emptied query",
         [](ConversationBrowser& b) {
             b.setQuery("予定表");
             b.setQuery(" ");
         },
         1},
        {"search mode refresh",
         [](ConversationBrowser& b) {
             b.setQuery("予定表");
             b.refresh();
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::BrowserHarness h(true, true);
        // The browser is not reloaded after seeding, so its list stays empty unless the action
        // itself asks for it.
        testing::seedBrowserLibrary(h.library.store(), h.now);
        c.act(*h.browser);
        EXPECT_EQ(h.listJobs.size(), c.loads);
        for (std::size_t i = 0; i < h.listJobs.size(); ++i)
            h.runListJob(i);
        // The expected list is read with the browser's own filter, so the month case is held to
        // the same limits. Without a read the list must still be empty.
        if (c.loads > 0)
            EXPECT_EQ(idsOf(h.browser->conversations()),
                      idsOf(h.library.store().conversations(h.browser->filter(), 500)));
        else
            EXPECT_TRUE(h.browser->conversations().empty());
    }
}

}  // namespace
}  // namespace quillmere
