/*
 * Checks that a service is advertised through Avahi, found by browsing, renamed on a clash and
 * withdrawn, and that the server goes on serving when no daemon answers. Events gathers what an
 * advertiser reports so that a test can wait for a state. The browsing helpers poll the test's own
 * daemon, split its output into fields and decode the escaped names. A test that needs the tools
 * creates the daemon object first and then passes the requirement check before it advertises
 * anything.
 */
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Receiving/AvahiAdvertiser.hpp"
#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmerePipeline/Receiving/NetworkAddresses.hpp"
#include "QuillmerePipelineTests/Receiving/RawConnection.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/AvahiDaemon.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using State = BonjourAdvertiser::State;

/// Collects an advertiser's events and waits for one.
class Events {
public:
    BonjourAdvertiser::Handler handler() {
        return [this](const BonjourAdvertiser::Event& event) {
            std::lock_guard guard(lock_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    // Looks through the events kept so far, not just new ones, so a state reported before the call
    // is found at once. The result is a copy of the earliest event with that state, or nothing
    // when the limit passes.
    std::optional<BonjourAdvertiser::Event> waitFor(State state,
                                                    std::chrono::milliseconds limit = 15s) {
        std::unique_lock guard(lock_);
        std::optional<BonjourAdvertiser::Event> found;
        // The condition is tested with the lock held, before the first sleep and after each
        // wake-up, so an event that comes in between is not missed.
        changed_.wait_for(guard, limit, [&] {
            for (const auto& e : events_)
                if (e.state == state) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<BonjourAdvertiser::Event> events_;
};

// Empty fields in the middle are kept, so the positions hold: "a;;b" gives three parts. An empty
// field after the last semicolon is dropped, and an empty line gives no parts.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, ';');)
        parts.push_back(part);
    return parts;
}

/// A name as avahi-browse prints it, with "\DDD" (a decimal byte) for spaces and non-ASCII
/// bytes, back as the text.
std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash without three digits after it is copied as it stands. For example, "\032"
        // becomes a space, and "\230\155\184" becomes the three UTF-8 bytes of 書.
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            // Skips the three digits; the loop's own step then passes the backslash.
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

/// The resolved browse lines of the type, waited for until `count` distinct names are there.
std::vector<std::vector<std::string>> browseUntil(const testing::AvahiDaemon& daemon,
                                                  std::size_t count) {
    std::vector<std::vector<std::string>> found;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each browse returns the whole list again, so results of the round before must go, or
        // services since withdrawn would still count.
        found.clear();
        std::vector<std::string> names;
        for (const auto& line : daemon.browse("_quillmere._tcp")) {
            auto parts = fields(line);
            // Field 9, the TXT record, is the last one the tests read, so shorter lines are passed
            // over. A service can be listed once for each interface and protocol; keeping the
            // first line of each name counts it once.
            if (parts.size() >= 10 &&
                std::find(names.begin(), names.end(), parts[3]) == names.end()) {
                // The name is taken before the line is moved away in the next statement.
                names.push_back(quillmere::testing::item(parts, 3));
                found.push_back(std::move(parts));
            }
        }
        if (found.size() >= count)
            return found;
        std::this_thread::sleep_for(200ms);
    }
    // When time runs out, whatever the last round found is returned, so callers have to check the
    // size before they index.
    return found;
}

TEST(AvahiAdvertiserTests, WithoutADaemonAdvertisingIsUnavailableAndServingGoesOn) {
    testing::AvahiDaemon::busSocket();  // a bus address where nothing listens
    auto advertiser = std::make_shared<AvahiAdvertiser>();
    EXPECT_FALSE(advertiser->localHostName());
    EXPECT_FALSE(AvahiAdvertiser::daemonHostName());
    Events events;
    advertiser->advertise({"本体", "_quillmere._tcp", 8124, {{"v", "v1"}}}, events.handler());
    EXPECT_TRUE(events.waitFor(State::unavailable, 1s));

    BoxServer::Options options;
    options.advertiser = advertiser;
    BoxServer server([](const BoxHTTP::Request&,
                        Date) { return BoxHTTP::Response(200, bytesOf("ok"), "text/plain"); },
                     Identity::make("本体").card(), 0, options);
    server.start(true);
    // The server's state is its normal ready text, with no trace of the failed advertising, and
    // the request below is answered.
    EXPECT_EQ(server.state(), BoxServer::readyText(server.boundPort()));
    testing::RawConnection connection(server.boundPort());
    ASSERT_TRUE(connection.send("GET /v1/hello\r\n\r\n"));
    EXPECT_EQ(testing::statusOf(connection.receive().bytes), 200);
    // Without a local name the addresses hold IPv4 texts only.
    for (const auto& address : NetworkAddresses::current(8124))
        EXPECT_EQ(address.find(".local"), std::string::npos) << address;
}

TEST(AvahiAdvertiserTests, ServerIsFoundByBrowsingWithItsTXTRecord) {
    testing::AvahiDaemon daemon;
    QUILLMERE_REQUIRE_AVAHI(daemon);
    // The space and the Japanese characters in the name make the comparison below go through the
    // decoding of escapes.
    const Identity library = Identity::make("書斎の Mac");
    BoxServer server([](const BoxHTTP::Request&, Date) { return BoxHTTP::Response(); },
                     library.card(), 0, {});
    server.start(true);  // the server makes its own Avahi client
    // The server was given port 0, so the system picks one and the real number is known only after
    // the start.
    const std::string port = std::to_string(server.boundPort());

    const auto found = browseUntil(daemon, 1);
    ASSERT_EQ(found.size(), 1u);
    const auto& line = found[0];
    EXPECT_EQ(unescaped(line[3]), "書斎の Mac");
    EXPECT_EQ(line[4], "_quillmere._tcp");
    EXPECT_EQ(line[5], "local");
    EXPECT_EQ(line[8], port);
    const std::string txt = line[9];
    // The entries are searched one by one because their order in the record does not matter. The
    // quotes belong to the search text, so "v=v1" would not match a longer value such as "v=v10".
    for (const std::string& entry :
         {"\"id=" + library.id + "\"",
          "\"host=" + std::string(testing::AvahiDaemon::hostName) + ".local\"",
          "\"port=" + port + "\"", std::string("\"v=v1\"")})
        EXPECT_NE(txt.find(entry), std::string::npos) << txt << " lacks " << entry;

    EXPECT_EQ(NetworkAddresses::current(8124).at(0),
              "http://" + std::string(testing::AvahiDaemon::hostName) + ".local:8124");

    server.stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A withdrawal takes a moment to reach browsers, so this polls for up to ten seconds before
    // the final check.
    while (!daemon.browse("_quillmere._tcp").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(daemon.browse("_quillmere._tcp").empty());
}

TEST(AvahiAdvertiserTests, TakenNameIsReplacedByAnAlternative) {
    testing::AvahiDaemon daemon;
    QUILLMERE_REQUIRE_AVAHI(daemon);
    AvahiAdvertiser first, second;
    Events firstEvents, secondEvents;
    // Another library of the same name: identical records would not be a conflict.
    const BonjourAdvertiser::Service service{"本体", "_quillmere._tcp", 8124, {{"v", "v1"}}};
    BonjourAdvertiser::Service other = service;
    other.port = 8125;
    first.advertise(other, firstEvents.handler());
    // The first service must be published before the second is offered; otherwise it would be open
    // which of the two has to change its name.
    const auto published = firstEvents.waitFor(State::published);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->name, "本体");

    second.advertise(service, secondEvents.handler());
    const auto renamed = secondEvents.waitFor(State::published);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "本体 #2");
    // Names are counted once each, so two results mean that both services are visible under
    // different names.
    const auto found = browseUntil(daemon, 2);
    ASSERT_EQ(found.size(), 2u);
}

TEST(AvahiAdvertiserTests, PublishesOnceTheDaemonAppears) {
    testing::AvahiDaemon daemon(false);
    QUILLMERE_REQUIRE_AVAHI(daemon);
    AvahiAdvertiser advertiser;
    Events events;
    advertiser.advertise({"本体", "_quillmere._tcp", 8124, {{"v", "v1"}}}, events.handler());
    // Waiting for this state before the daemon starts proves that the advertiser began without one
    // and later published by itself, with no second call to advertise.
    EXPECT_TRUE(events.waitFor(State::unavailable, 2s));
    ASSERT_TRUE(daemon.startDaemon()) << daemon.problem();
    EXPECT_TRUE(events.waitFor(State::published));
    EXPECT_EQ(advertiser.localHostName(), testing::AvahiDaemon::hostName);
}

}  // namespace
}  // namespace quillmere
