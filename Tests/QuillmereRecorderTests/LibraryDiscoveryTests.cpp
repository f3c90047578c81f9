/*
 * Checks how service advertisements become a list of library addresses, in three layers. The
 * static functions are tested with plain values: one advertisement to one entry, the host check,
 * then sorting and dropping duplicates. Next, a fake browser hands in result sets from another
 * thread, and the tests pump the main executor by hand to see when the callback runs. The last
 * tests use the Avahi browser, first with no daemon and then with a daemon and an advertiser, so
 * they wait on real time limits.
 */
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Receiving/AvahiAdvertiser.hpp"
#include "QuillmereRecorder/LibraryDiscovery.hpp"
#include "QuillmereRecorder/Platform/AvahiBrowser.hpp"
#include "Support/AvahiDaemon.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using Found = LibraryDiscovery::Found;
using Result = BonjourBrowser::Result;
using TXT = std::map<std::string, std::string>;

/// A browser the test drives: it keeps the handler and counts its starts.
class FakeBonjourBrowser : public BonjourBrowser {
public:
    // Owned jointly by the test and the browser, because the browser itself is moved into the
    // LibraryDiscovery. The test can still reach the handler through it, even after the discovery
    // is destroyed.
    struct Shared {
        int starts = 0;
        std::string type;
        Handler handler;
    };
    explicit FakeBonjourBrowser(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void start(const std::string& type, Handler handler) override {
        // Only records the call. No result arrives until a test calls the stored handler.
        ++shared_->starts;
        shared_->type = type;
        shared_->handler = std::move(handler);
    }

private:
    std::shared_ptr<Shared> shared_;
};

// Builds a result with both a name and a TXT record. The cases that lack one of them write out
// Result directly.
Result library(std::string name, TXT txt) { return Result{std::move(name), std::move(txt)}; }

TEST(LibraryDiscoveryTests, FoundFromOneAdvertisement) {
    struct Case {
        const char* what;
        Result result;
        std::optional<Found> expected;
    };
    const std::string id = "0123456789abcdef";
    // A missing or unusable port falls back to 8124 and keeps the entry, while a missing id or a
    // missing or refused host drops it. The port text has to be a number as a whole: "+8200" is
    // read as 8200, but "80x" is not cut to 80, and 70000 is over the limit of 65535. An IPv6 host
    // gets brackets, since its colons would otherwise run into the port.
    const Case cases[] = {
        {"no port: the default", library("書斎", {{"host", "study.local"}, {"id", id}}),
         Found{"書斎", id, "http://study.local:8124"}},
        {"a given port", library("書斎", {{"host", "study.local"}, {"id", id}, {"port", "8200"}}),
         Found{"書斎", id, "http://study.local:8200"}},
        {"a plus sign", library("a", {{"host", "h.local"}, {"id", id}, {"port", "+8200"}}),
         Found{"a", id, "http://h.local:8200"}},
        {"letters", library("a", {{"host", "h.local"}, {"id", id}, {"port", "abc"}}),
         Found{"a", id, "http://h.local:8124"}},
        {"empty port", library("a", {{"host", "h.local"}, {"id", id}, {"port", ""}}),
         Found{"a", id, "http://h.local:8124"}},
        {"above 65535", library("a", {{"host", "h.local"}, {"id", id}, {"port", "70000"}}),
         Found{"a", id, "http://h.local:8124"}},
        {"negative", library("a", {{"host", "h.local"}, {"id", id}, {"port", "-1"}}),
         Found{"a", id, "http://h.local:8124"}},
        {"digits then letters", library("a", {{"host", "h.local"}, {"id", id}, {"port", "80x"}}),
         Found{"a", id, "http://h.local:8124"}},
        {"the largest port", library("a", {{"host", "h.local"}, {"id", id}, {"port", "65535"}}),
         Found{"a", id, "http://h.local:65535"}},
        {"an IPv4 literal", library("a", {{"host", "192.168.1.20"}, {"id", id}}),
         Found{"a", id, "http://192.168.1.20:8124"}},
        {"an IPv6 literal is bracketed", library("a", {{"host", "fe80::1"}, {"id", id}}),
         Found{"a", id, "http://[fe80::1]:8124"}},
        {"other keys are not read",
         library("a", {{"host", "h.local"}, {"id", id}, {"v", "v1"}, {"x", "y"}}),
         Found{"a", id, "http://h.local:8124"}},
        {"an empty id counts as present", library("a", {{"host", "h.local"}, {"id", ""}}),
         Found{"a", "", "http://h.local:8124"}},
        {"no id", library("a", {{"host", "h.local"}}), std::nullopt},
        {"no host", library("a", {{"id", id}, {"port", "8124"}}), std::nullopt},
        {"no TXT record", Result{"a", std::nullopt}, std::nullopt},
        {"not a service endpoint", Result{std::nullopt, TXT{{"host", "h"}, {"id", id}}},
         std::nullopt},
        // The host goes into the address as it stands: anything beyond a name or an IP literal
        // could move the request to another host, port or path.
        {"empty host", library("a", {{"host", ""}, {"id", id}}), std::nullopt},
        {"a user part", library("a", {{"host", "evil@h.local"}, {"id", id}}), std::nullopt},
        {"a path", library("a", {{"host", "h.local/v1"}, {"id", id}}), std::nullopt},
        {"a port of its own", library("a", {{"host", "h.local:9999"}, {"id", id}}), std::nullopt},
        {"a query", library("a", {{"host", "h.local?x"}, {"id", id}}), std::nullopt},
        {"white space", library("a", {{"host", "h .local"}, {"id", id}}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LibraryDiscovery::found(c.result), c.expected);
    }
}

// A host passes as a name or as a complete IP literal. In a name, one dot at the end is fine but
// an empty label is not, a hyphen may not begin or end a label, and a label may have 63 letters
// but not 64.
TEST(LibraryDiscoveryTests, AcceptableHosts) {
    struct Case {
        std::string host;
        bool accepted;
    };
    const Case cases[] = {
        {"study.local", true},
        {"study.local.", true},
        {"my-mac", true},
        {"a1.b2.example", true},
        {"10.0.0.1", true},
        {"::1", true},
        {"2001:db8::8:800:200c:417a", true},
        {"-mac.local", false},
        {"mac-.local", false},
        {"mac..local", false},
        {".local", false},
        {"under_score.local", false},
        {"書斎.local", false},
        {std::string(64, 'a') + ".local", false},
        {std::string(63, 'a') + ".local", true},
        {"1.2.3", false},  // neither a full IPv4 address nor a name
        {"256.1.1.1", false},
        {"[::1]", false},
        {"h.local\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(LibraryDiscovery::acceptableHost(c.host), c.accepted);
    }
}

// Entries that differ only in name or only in address both stay. Only the exact repeat of study
// goes, so five inputs give four.
TEST(LibraryDiscoveryTests, ListedDropsDuplicatesAndSortsByCodePoint) {
    const Found study{"書斎", "1111111111111111", "http://study.local:8124"};
    const Found sameOtherName{"Study", "1111111111111111", "http://study.local:8124"};
    const Found small{"study", "2222222222222222", "http://b.local:8124"};
    const Found otherPort{"書斎", "1111111111111111", "http://study.local:8200"};
    const auto listed = LibraryDiscovery::listed({study, small, study, sameOtherName, otherPort});
    // Stops the test on a wrong size, since the indexing below could run past the end.
    ASSERT_EQ(listed.size(), 4u);
    // Capitals come before small letters, and both before kanji.
    EXPECT_EQ(listed[0], sameOtherName);
    EXPECT_EQ(listed[1], small);
    EXPECT_EQ(listed[2].name, "書斎");
    EXPECT_EQ(listed[3].name, "書斎");
    // These two share a name, so the test leaves their order open and only asks that both are
    // there.
    EXPECT_NE(listed[2], listed[3]);
    // The id joins the library's id and its URL with nothing between, so one library at two ports
    // has two different ids.
    EXPECT_EQ(study.id(), "1111111111111111http://study.local:8124");
}

// Connects a LibraryDiscovery to the fake browser and to an executor the test pumps. The browser
// state and the executor must stay declared before the discovery, whose initialiser uses both.
struct LibraryDiscoveryStartTests : ::testing::Test {
    std::shared_ptr<FakeBonjourBrowser::Shared> browser =
        std::make_shared<FakeBonjourBrowser::Shared>();
    std::shared_ptr<testing::PumpMainExecutor> main = std::make_shared<testing::PumpMainExecutor>();
    std::unique_ptr<LibraryDiscovery> discovery =
        std::make_unique<LibraryDiscovery>(main, std::make_unique<FakeBonjourBrowser>(browser));
    std::vector<std::vector<Found>> delivered;

    // Needs discovery->start() first, because that is what stores the handler. The join means the
    // result set has been handed over when this returns, so a test can pump at once without
    // waiting.
    void report(std::vector<Result> results) {
        // The browser reports on a thread of its own.
        std::thread(quillmere::testing::failuresReported([&] {
            browser->handler(std::move(results));
        })).join();
    }
};

TEST_F(LibraryDiscoveryStartTests, ResultSetsReachTheCallbackOnTheMainExecutor) {
    discovery->setOnChange([&](const std::vector<Found>& list) { delivered.push_back(list); });
    discovery->start();
    // Without a start there is no handler to call, so the test ends here instead of going on to
    // report().
    ASSERT_EQ(browser->starts, 1);
    EXPECT_EQ(browser->type, "_quillmere._tcp");
    // Four results become two entries: the one without an id is dropped, the repeated "b" is
    // merged, and "A" moves to the front although it was reported third.
    report({library("b", {{"host", "b.local"}, {"id", "2"}}),
            library("a", {{"host", "a.local"}}),  // no id: never listed
            library("A", {{"host", "a.local"}, {"id", "1"}}),
            library("b", {{"host", "b.local"}, {"id", "2"}})});
    // The reporting thread must not run the callback itself; the list waits for the pump.
    EXPECT_TRUE(delivered.empty());
    main->pump();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], (std::vector<Found>{{"A", "1", "http://a.local:8124"},
                                                {"b", "2", "http://b.local:8124"}}));
    EXPECT_EQ(discovery->found(), delivered[0]);

    // An unchanged set is still told; all libraries gone gives an empty list.
    report({library("A", {{"host", "a.local"}, {"id", "1"}}),
            library("b", {{"host", "b.local"}, {"id", "2"}})});
    // Both reports are queued before a single pump, and each must be delivered rather than only
    // the newest, which takes the count from 1 to 3.
    report({});
    main->pump();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[1], delivered[0]);
    EXPECT_TRUE(delivered[2].empty());
    EXPECT_TRUE(discovery->found().empty());
}

TEST_F(LibraryDiscoveryStartTests, SecondStartKeepsTheBrowserAndTheNewCallbackGetsTheList) {
    std::vector<std::vector<Found>> first;
    discovery->setOnChange([&](const std::vector<Found>& list) { first.push_back(list); });
    discovery->start();
    discovery->setOnChange([&](const std::vector<Found>& list) { delivered.push_back(list); });
    discovery->start();
    // The second start() leaves the running browser alone, and a later report goes to the callback
    // set last.
    EXPECT_EQ(browser->starts, 1);
    report({library("a", {{"host", "a.local"}, {"id", "1"}})});
    main->pump();
    EXPECT_TRUE(first.empty());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].size(), 1u);
}

TEST_F(LibraryDiscoveryStartTests, AListArrivingAfterTheDiscoveryIsGoneDoesNothing) {
    discovery->setOnChange([&](const std::vector<Found>& list) { delivered.push_back(list); });
    discovery->start();
    report({library("a", {{"host", "a.local"}, {"id", "1"}})});
    // The report has been queued but not pumped, so its task outlives the discovery.
    discovery.reset();
    // The result of 1 shows that the queued task still runs. It therefore has to notice that the
    // discovery is gone and leave the callback alone.
    EXPECT_EQ(main->pump(), 1);
    EXPECT_TRUE(delivered.empty());
}

TEST(LibraryDiscoveryAvahiTests, WithoutADaemonBrowsingWaitsQuietly) {
    testing::AvahiDaemon::busSocket();  // a bus address where nothing listens
    auto main = std::make_shared<testing::PumpMainExecutor>();
    LibraryDiscovery discovery(main, std::make_unique<AvahiBrowser>());
    int changes = 0;
    discovery.setOnChange([&](const std::vector<Found>&) { ++changes; });
    discovery.start();
    // The condition never holds, so this pumps for the full 300 ms and gives an unwanted callback
    // time to show up.
    main->pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(discovery.found().empty());
}

TEST(LibraryDiscoveryAvahiTests, FindsAnAdvertisedLibraryAndSeesItLeave) {
    testing::AvahiDaemon daemon;
    QUILLMERE_REQUIRE_AVAHI(daemon);
    auto main = std::make_shared<testing::PumpMainExecutor>();
    LibraryDiscovery discovery(main, std::make_unique<AvahiBrowser>());
    std::vector<Found> latest;
    // Keeps only the newest list, because how many lists a real daemon causes is not fixed. The
    // checks below wait for a state, not for a count.
    discovery.setOnChange([&](const std::vector<Found>& list) { latest = list; });
    discovery.start();

    const std::string host = std::string(testing::AvahiDaemon::hostName) + ".local";
    auto advertiser = std::make_unique<AvahiAdvertiser>();
    advertiser->advertise(
        {"書斎の Mac",
         "_quillmere._tcp",
         8200,
         {{"v", "v1"}, {"id", "0123456789abcdef"}, {"host", host}, {"port", "8200"}}},
        nullptr);
    ASSERT_TRUE(main->pumpUntil([&] { return !latest.empty(); }, 20s));
    EXPECT_EQ(latest,
              (std::vector<Found>{{"書斎の Mac", "0123456789abcdef", "http://" + host + ":8200"}}));

    advertiser->withdraw();
    // The list has to be empty before the restart, or the old entry would already satisfy the
    // size() == 1 wait below.
    EXPECT_TRUE(main->pumpUntil([&] { return latest.empty(); }, 20s));

    // A restarted daemon gets a new browser, which finds the library again.
    daemon.stopDaemon();
    ASSERT_TRUE(daemon.startDaemon()) << daemon.problem();
    advertiser->advertise(
        {"書斎の Mac", "_quillmere._tcp", 8200, {{"id", "0123456789abcdef"}, {"host", host}}},
        nullptr);
    EXPECT_TRUE(main->pumpUntil([&] { return latest.size() == 1; }, 20s));
    // The service is still advertised on port 8200, but this TXT record has no "port", so the URL
    // gets the default 8124: the port is taken from the TXT record alone. at() throws if the wait
    // above ended with an empty list.
    EXPECT_EQ(latest.at(0).url, "http://" + host + ":8124");
}

}  // namespace
}  // namespace quillmere
