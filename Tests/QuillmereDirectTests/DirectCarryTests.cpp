/*
 * Sends HTTP requests through pairs of serve and dial carriers, run as child processes, to a
 * library server inside the test process. The usual path is that serve yields a node code, dial
 * takes that code and yields a local listen address, and a request to that address comes out at
 * the library's server. A carrier gets its environment when it is launched, so relayAddress and
 * extraEnvironment have to be set before the serve or dial call they should affect. Besides the
 * answers, the tests look at the library's request count and a proxy's handshake count to learn
 * what happened between the two ends.
 */
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DirectFixture.hpp"
#include "QuillmereCarrier/HostPort.hpp"
#include "QuillmereDirect/QuicEndpoint.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Carriers/CarrierProcess.hpp"
#include "QuillmereTransfer/Carriers/P2PConfig.hpp"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
using Event = CarrierProcess::Event;

/// The events of one carrier run, as the applications receive them.
class Heard {
public:
    // The handler captures this, so a Heard must outlive the carrier that calls it. The tests
    // declare it before its CarrierProcess, which makes it the later one to be destroyed.
    CarrierProcess::Handler handler() {
        return [this](const Event& e) {
            std::lock_guard guard(lock_);
            events_.push_back(e);
            changed_.notify_all();
        };
    }
    // Looks through the whole history, so an event that came before the call counts too. With
    // several of one kind the latest is given, because the loop does not stop at the first match;
    // after the limit the result is empty.
    std::optional<Event> waitFor(Event::Kind kind, std::chrono::milliseconds limit = 20s) {
        std::unique_lock guard(lock_);
        std::optional<Event> found;
        // The predicate runs under the lock before the first sleep, so a notification sent earlier
        // is not lost, and a wake-up for another kind of event just goes back to waiting.
        changed_.wait_for(guard, limit, [&] {
            for (const auto& e : events_)
                if (e.kind == kind)
                    found = e;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

std::string base(const std::string& listen) { return "http://" + listen; }

// The library server lives in the test process while the carriers are children. A test can
// therefore approve a recorder or read the request count directly, and both survive the death of a
// carrier.
class DirectCarryTest : public DirectTest {
protected:
    LibraryServer library{temp / "library"};
    Identity recorder = Identity::make("録音機");
};

// Starts the carriers through CarrierProcess with the argument lists of P2PConfig, not through the
// fixture's serve and dial, so those two are under test here as well.
TEST_F(DirectCarryTest, TheApplicationsCarriersCarryHelloAndStatus) {
    startRelay();
    ScopedEnv carriers("QUILLMERE_CARRIERS", QUILLMERE_HELPERS_DIR);
    const auto program = CarrierProcess::locate("qm-direct");
    ASSERT_TRUE(program);
    const auto environment = this->environment();

    Heard serveHeard;
    CarrierProcess serveCarrier(
        *program, P2PConfig::serveArguments(temp / "library" / "p2p", library.server.port()),
        environment);
    serveCarrier.start(serveHeard.handler());
    const auto served = serveHeard.waitFor(Event::Kind::ready);
    ASSERT_TRUE(served);
    const std::string node = served->values.at("node");
    EXPECT_TRUE(P2PConfig::isNode(node));

    Heard dialHeard;
    CarrierProcess dialCarrier(*program, P2PConfig::dialArguments(temp / "recorder" / "p2p", node),
                               environment);
    dialCarrier.start(dialHeard.handler());
    const auto dialled = dialHeard.waitFor(Event::Kind::ready);
    ASSERT_TRUE(dialled);
    const std::string listen = dialled->values.at("listen");
    // Exactly two values, node and listen: a further one in the ready event fails the test.
    EXPECT_EQ(dialled->values.size(), 2u);

    // Hello is answered before the recorder is approved; the status request below is not.
    const Card card = BoxClient::hello(base(listen), 20);
    EXPECT_EQ(card, library.library.card());
    const BoxClient client(base(listen), recorder, card, 20);
    try {
        // ADD_FAILURE is reached only when status returns. It records the failure without
        // throwing, so the catch below sees nothing but the client's own error.
        client.status();
        ADD_FAILURE() << "an unknown recorder got a status";
    } catch (const TransferError& e) {
        EXPECT_EQ(e, TransferError::rejected(401, "HTTP 401"));
    }
    // The approval goes to both the receiver and the box. The client made before it then gets its
    // status without being built again.
    library.receiver.approve(recorder.card());
    library.box.approve(recorder.card(), library.library.id);
    EXPECT_EQ(client.status().status, "approved");

    serveCarrier.stop();
    dialCarrier.stop();
    EXPECT_TRUE(serveHeard.waitFor(Event::Kind::exited));
    EXPECT_TRUE(dialHeard.waitFor(Event::Kind::exited));
}

TEST_F(DirectCarryTest, TheNodeCodeStaysAcrossRestarts) {
    std::string first, second;
    auto run = serve("library", library.server.port(), first);
    // Lets go of the first carrier before the second opens the same state folder. A plain
    // assignment would start the second while the first is still held.
    run.reset();
    run = serve("library", library.server.port(), second);
    EXPECT_EQ(first, second);
    // Ties the code to the key stored in the folder, not merely to what two runs happened to
    // print.
    EXPECT_EQ(first, loadNodeKey(temp / "library").nodeCode());
}

// No relay is started, so relayAddress stays empty and discovery on loopback is the way left for
// the two carriers to meet.
TEST_F(DirectCarryTest, FindsTheLibraryOnTheLocalNetworkWithoutARelay) {
    std::string node, listen;
    auto server = serve("library", library.server.port(), node);
    auto carrier = dial("recorder", node, listen);
    EXPECT_EQ(BoxClient::hello(base(listen), 20), library.library.card());
}

// The client ends its sending side right after the request. The carriers must pass that end on
// without cutting off the answer coming the other way.
TEST_F(DirectCarryTest, ARequestThatHalfClosesStillGetsItsAnswer) {
    std::string node, listen;
    auto server = serve("library", library.server.port(), node);
    auto carrier = dial("recorder", node, listen);
    const std::string answer =
        halfClosedExchange(listen, "GET /v1/hello HTTP/1.0\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(library.library.id), std::string::npos);
}

TEST_F(DirectCarryTest, EachStreamReachesTheForwardTargetWrittenAsAnAddressOrAName) {
    // A port bound and not listening: a connection to it is refused at once.
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io);
    closed.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose. Keeping the acceptor open for the whole test stops another
    // program from taking the port and listening there.
    closed.bind({asio::ip::address_v4::loopback(), 0});
    struct Case {
        const char* host;
        bool listening;
    };
    for (const Case c : {Case{"127.0.0.1", true}, Case{"localhost", true},
                         Case{"127.0.0.1", false}, Case{"localhost", false}}) {
        SCOPED_TRACE(std::string(c.host) + (c.listening ? ", listening" : ", refused"));
        const std::uint16_t port =
            c.listening ? library.server.port() : closed.local_endpoint().port();
        std::string node, listen;
        // Each case has its own state folders, for example library-localhost-closed, so no key or
        // node code carries over from one case to the next.
        const std::string name = std::string(c.host) + (c.listening ? "-open" : "-closed");
        auto server = serve("library-" + name, port, node, c.host);
        auto carrier = dial("recorder-" + name, node, listen);
        // Read to its end: an answer, or (the target refusing) the carrier ending the local
        // connection; a carrier that held it open would leave the read to its time-out.
        const auto split = HostPort::split(listen);
        ASSERT_TRUE(split && split->number()) << listen;
        asio::error_code ended;
        const std::string answer =
            halfClosedExchange(listen, "GET /v1/hello HTTP/1.0\r\n\r\n", &ended);
        // An orderly close and a reset both count as the carrier ending the connection.
        EXPECT_TRUE(ended == asio::error::eof || ended == asio::error::connection_reset)
            << ended.message();
        if (c.listening) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        } else {
            EXPECT_EQ(answer, "");
        }
    }
}

TEST_F(DirectCarryTest, TwoRequestsAtOnceShareOneHandshake) {
    std::string node, listen;
    auto server = serve("library", library.server.port(), node);
    ASSERT_TRUE(server);
    // The relay names the proxy as the library's address, so the dialler's QUIC packets pass the
    // counter on their way.
    CountingProxy proxy(serveAddress(*server, node));
    LyingRelay relayToProxy({proxy.address()});
    relayAddress = relayToProxy.address();
    // Switched off after serve and before dial. With discovery on, the dialler could find the
    // library directly and go round the proxy.
    extraEnvironment["QUILLMERE_DIRECT_DISCOVERY"] = "off";
    auto carrier = dial("recorder", node, listen);

    // The async policy starts both requests at once. The default policy may put each off until
    // get, which would run them one after the other.
    auto first = std::async(std::launch::async, [&] { return BoxClient::hello(base(listen), 20); });
    auto second =
        std::async(std::launch::async, [&] { return BoxClient::hello(base(listen), 20); });
    EXPECT_EQ(first.get(), library.library.card());
    EXPECT_EQ(second.get(), library.library.card());
    // A third request, after the first two are done, must still use the same connection: three
    // requests at the server, one handshake at the proxy.
    EXPECT_EQ(BoxClient::hello(base(listen), 20), library.library.card());
    EXPECT_EQ(library.server.requestCount(), 3);
    EXPECT_EQ(proxy.handshakes(), 1);
}

TEST_F(DirectCarryTest, ADialToANodeWhoseCertificateIsAnothersFails) {
    std::string node, listen;
    auto server = serve("library", library.server.port(), node);
    // The relay hands out the running library's address for another node code.
    ASSERT_TRUE(server);
    LyingRelay lying({serveAddress(*server, node)});
    relayAddress = lying.address();
    extraEnvironment["QUILLMERE_DIRECT_DISCOVERY"] = "off";
    // A well-formed code of a fresh key that no running carrier holds.
    const std::string impostor = NodeKey::generate().nodeCode();
    auto wrong = dial("recorder", impostor, listen);
    // The dial itself becomes ready, since that does not wait for the node; the failure shows at
    // the first request. The count of 0 below proves that the request never got as far as the
    // library.
    EXPECT_THROW(BoxClient::hello(base(listen), 20), std::exception);
    EXPECT_EQ(library.server.requestCount(), 0);

    // The same relay and address with the right node code work.
    std::string rightListen;
    // This is the control: it shows that the address could be reached, so the first dial failed
    // because of the node code.
    auto right = dial("recorder-2", node, rightListen);
    EXPECT_EQ(BoxClient::hello(base(rightListen), 20), library.library.card());
}

TEST_F(DirectCarryTest, ALibraryWhosePortIsTakenIsReachedAtTheOneItHolds) {
    std::string node, listen;
    auto server = serve("library", library.server.port(), node);
    // The first carrier has to let go of the port before the holder can bind it. The preferred
    // port is derived from the node code, so the restarted carrier, having the same key, wants
    // that port again.
    server.reset();
    // Another program holds the port of the library's key when its carrier starts again.
    asio::io_context io;
    asio::ip::udp::socket holder(io, asio::ip::udp::v4());
    holder.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(),
                                        QuicEndpoint::preferredPort(parseNodeCode(node))));
    std::string again;
    server = serve("library", library.server.port(), again);
    ASSERT_EQ(again, node);
    ASSERT_TRUE(server);
    const auto address = serveAddress(*server, node);
    // Shows that the carrier really moved, without which the rest of the test would prove nothing.
    EXPECT_NE(address.port(), holder.local_endpoint().port());

    LyingRelay lying({address});
    relayAddress = lying.address();
    extraEnvironment["QUILLMERE_DIRECT_DISCOVERY"] = "off";
    auto carrier = dial("recorder", node, listen);
    EXPECT_EQ(BoxClient::hello(base(listen), 20), library.library.card());
}

TEST_F(DirectCarryTest, AStaleConnectionAfterTheLibraryRestartsGetsItsRetry) {
    startRelay();
    std::string node, listen;
    auto server = serve("library", library.server.port(), node);
    auto carrier = dial("recorder", node, listen);
    EXPECT_EQ(BoxClient::hello(base(listen), 20), library.library.card());

    // The library's carrier ends without a word and comes back with the same key; the
    // recorder's carrier still holds the old connection.
    ::kill(server->pid(), SIGKILL);
    server->wait();
    std::string again;
    server = serve("library", library.server.port(), again);
    ASSERT_EQ(again, node);

    // The old connection learns at once that it is gone (its idle time-out would come after
    // the request's own), and the request goes out again on a new one.
    EXPECT_EQ(BoxClient::hello(base(listen), 20), library.library.card());
    // One request before the restart and one after it: the request that was sent again reached the
    // library only once.
    EXPECT_EQ(library.server.requestCount(), 2);
}

}  // namespace
}  // namespace quillmere::testing
