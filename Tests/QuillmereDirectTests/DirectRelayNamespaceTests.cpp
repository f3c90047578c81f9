/*
 * Starts a relay, a serving carrier and a dialling carrier in three separate network namespaces
 * and checks that a box client on the recorder's side gets its answers from the library's server.
 * The order of starts matters, since each step feeds the next: the relay's port goes into both
 * carriers' environment, the library server's port into the serving carrier's arguments, and the
 * node that carrier reports into the dialling one's. Without the right to make namespaces the test
 * is skipped, except in CI.
 */
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "DirectFixture.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere::testing {
namespace {

const std::string ip = "/usr/sbin/ip";

/// Three network namespaces of the test's own: the relay's, joined by one link to the
/// library's and by another to the recorder's, with no forwarding between the two links, so
/// that library and recorder can reach the relay but not each other. Removed at the end.
class SplitNetwork {
public:
    SplitNetwork() {
        // The remainder keeps the names short: process 1234567 gives "qd34567", and "qd34567rl"
        // has nine characters, within the fifteen that Linux allows an interface name.
        const std::string tag = "qd" + std::to_string(::getpid() % 100000);
        relay = tag + "r";
        library = tag + "l";
        recorder = tag + "c";
        // Order counts: namespaces come before the links that join them, and links before their
        // addresses. No default route is added, so each outer side knows only its own /24.
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", relay},
            {"netns", "add", library},
            {"netns", "add", recorder},
            {"link", "add", tag + "rl", "netns", relay, "type", "veth", "peer", "name", tag + "lr",
             "netns", library},
            {"link", "add", tag + "rc", "netns", relay, "type", "veth", "peer", "name", tag + "cr",
             "netns", recorder},
            {"-n", relay, "addr", "add", "10.201.1.1/24", "dev", tag + "rl"},
            {"-n", relay, "addr", "add", "10.201.2.1/24", "dev", tag + "rc"},
            {"-n", library, "addr", "add", "10.201.1.2/24", "dev", tag + "lr"},
            {"-n", recorder, "addr", "add", "10.201.2.2/24", "dev", tag + "cr"},
            {"-n", relay, "link", "set", "lo", "up"},
            {"-n", library, "link", "set", "lo", "up"},
            {"-n", recorder, "link", "set", "lo", "up"},
            {"-n", relay, "link", "set", tag + "rl", "up"},
            {"-n", relay, "link", "set", tag + "rc", "up"},
            {"-n", library, "link", "set", tag + "lr", "up"},
            {"-n", recorder, "link", "set", tag + "cr", "up"},
        };
        // The first failing step ends the setup without throwing, so the destructor still runs and
        // removes what had been made.
        for (const auto& step : steps) {
            const auto run = runToEnd(ip, step);
            if (run.status != 0) {
                problem = "ip " + ::testing::PrintToString(step) + ": " + run.err;
                return;
            }
        }
        ready = true;
    }
    ~SplitNetwork() {
        // All three names are tried even after a setup that stopped early; the results are ignored
        // because some may never have been made.
        for (const auto& name : {relay, library, recorder})
            runToEnd(ip, {"netns", "delete", name});
    }

    /// Runs `work` on a thread that lives in the namespace `name`; sockets it makes stay there.
    template <class Work> void within(const std::string& name, Work work) {
        // setns moves only the calling thread, so the test's own thread keeps its network. Joining
        // at once lets `work` capture the caller's locals by reference.
        std::thread(quillmere::testing::failuresReported([&] {
            const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            work();
        })).join();
    }

    // True only when every step succeeded; otherwise `problem` holds the first command that failed
    // and its error output.
    bool ready = false;
    std::string problem;
    std::string relay, library, recorder;
};

class DirectRelayNamespaceTest : public DirectTest {
protected:
    /// The carrier program started inside a namespace.
    std::unique_ptr<ChildRun> inside(const std::string& name, std::vector<std::string> words,
                                     std::map<std::string, std::string> environment) {
        std::vector<std::string> arguments{"netns", "exec", name, directProgram()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        return std::make_unique<ChildRun>(ip, arguments, environment);
    }
};

TEST_F(DirectRelayNamespaceTest, NetworksThatCannotReachEachOtherMeetThroughTheRelay) {
    SplitNetwork network;
    if (!network.ready) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "cannot make network namespaces: " << network.problem;
        GTEST_SKIP() << "cannot make network namespaces here: " << network.problem;
    }
    // The two sides really cannot reach each other.
    network.within(network.recorder, [] {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        asio::error_code ec;
        socket.connect({asio::ip::make_address("10.201.1.2"), 9}, ec);
        EXPECT_EQ(ec, asio::error::network_unreachable);
    });

    ChildRun relayRun(ip, {"netns", "exec", network.relay, relayProgram(), "--listen", "0.0.0.0:0",
                           "--lifeline"});
    const auto relayReady = relayRun.waitForEvent("ready");
    ASSERT_TRUE(relayReady) << relayRun.errors();
    const std::string port = std::string((*relayReady)["listen"]).substr(8);  // "0.0.0.0:"

    std::unique_ptr<LibraryServer> library;
    network.within(network.library,
                   [&] { library = std::make_unique<LibraryServer>(temp / "library"); });
    const std::map<std::string, std::string> common{{"QUILLMERE_DIRECT_DISCOVERY", "loopback"},
                                                    {"QUILLMERE_DIRECT_RELAY_ONLY", ""}};
    auto env = common;
    env["QUILLMERE_DIRECT_RELAY"] = "10.201.1.1:" + port;
    auto server = inside(network.library,
                         {"serve", "--dir", (temp / "library-p2p").string(), "--forward",
                          "127.0.0.1:" + std::to_string(library->server.port()), "--lifeline"},
                         env);
    const auto served = server->waitForEvent("ready");
    ASSERT_TRUE(served) << server->output();
    const std::string node = (*served)["node"];

    env = common;
    env["QUILLMERE_DIRECT_RELAY"] = "10.201.2.1:" + port;
    auto carrier = inside(network.recorder,
                          {"dial", "--dir", (temp / "recorder-p2p").string(), "--node", node,
                           "--listen", "127.0.0.1:0", "--lifeline"},
                          env);
    const auto dialled = carrier->waitForEvent("ready");
    ASSERT_TRUE(dialled) << carrier->output();
    const std::string base = "http://" + std::string((*dialled)["listen"]);

    const Identity recorder = Identity::make("録音機");
    // `base` names a loopback port of the recorder's namespace, so the client has to run there
    // too.
    network.within(network.recorder, [&] {
        const Card card = BoxClient::hello(base, 30);
        EXPECT_EQ(card, library->library.card());
        library->receiver.approve(recorder.card());
        library->box.approve(recorder.card(), library->library.id);
        EXPECT_EQ(BoxClient(base, recorder, card, 30).status().status, "approved");
    });
    // One request for the hello and one for the status, so both answers came from this server.
    EXPECT_EQ(library->server.requestCount(), 2);

    carrier->closeInput();
    server->closeInput();
    relayRun.closeInput();
    EXPECT_EQ(carrier->wait(), 0);
    EXPECT_EQ(server->wait(), 0);
    EXPECT_EQ(relayRun.wait(), 0);
}

}  // namespace
}  // namespace quillmere::testing
