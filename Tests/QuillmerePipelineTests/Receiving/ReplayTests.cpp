/*
 * Checks that a signed request is answered once and that the same bytes are refused from then on,
 * also after a restart. A request is signed once into a Captured, printed as raw HTTP text and
 * sent over a new connection for every try, so a change from 200 to 401 comes from what the server
 * remembers. One test restarts an InboxReceiver over the same library, another kills a BoxServer
 * in a child process and opens a second one on the same file. A further test covers the answer
 * files an earlier run left behind.
 */
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmerePipelineTests/Receiving/RawConnection.hpp"
#include "QuillmerePipelineTests/Receiving/ReceiverFixture.hpp"
#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Box/UsedSignatures.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere::testing {
namespace {

/// A request's bytes as the recorder's client sends them, with or without the head's own
/// signature fields.
struct Captured {
    std::string method, target, body;
    std::map<std::string, std::string> fields;

    // Both forms carry the same time, full signature and Content-Length; only the two head fields
    // differ. That lets a test send one signed request in either form.
    std::string wire(bool withHead) const {
        std::string text = method + " " + target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : fields) {
            if (!withHead && (name == BoxHTTP::headHeader || name == BoxHTTP::nonceHeader))
                continue;
            text += name + ": " + value + "\r\n";
        }
        return text + "\r\n" + body;
    }
};

Captured capture(const Identity& from, const Card& to, std::string method, std::string target,
                 std::string body = {}) {
    // The arguments are moved from here on, so the signing below reads the members of `c`.
    Captured c{std::move(method), std::move(target), std::move(body), {}};
    c.fields = BoxHTTP::signedHeaders(from, to, c.method, c.target, viewOf(c.body), Date::now());
    // This must follow signedHeaders, because the head signature takes the time field set there.
    // merge keeps the value already present when a name occurs in both maps.
    c.fields.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(from, to), c.method, c.target,
                                       c.fields.at(std::string(BoxHTTP::timeHeader)),
                                       c.body.size()));
    c.fields["Content-Length"] = std::to_string(c.body.size());
    return c;
}

// Gives 0 when sending fails, which matches neither of the statuses the tests expect.
int statusFrom(std::uint16_t port, const std::string& bytes) {
    RawConnection connection(port);
    if (!connection.send(bytes))
        return 0;
    return statusOf(connection.receive().bytes);
}

/// The port in the server's "待ち受け中（8124番）" state text, or 0.
std::uint16_t portOf(const std::string& state) {
    const auto start = state.find("（");
    if (!state.starts_with("待ち受け中") || start == std::string::npos)
        return 0;
    // The bracket takes several bytes in UTF-8, so its string size is what skips it. stoul then
    // stops at the first non-digit: "8124番）" gives 8124.
    return static_cast<std::uint16_t>(std::stoul(state.substr(start + std::string("（").size())));
}

class ReplayTests : public ReceiverFixture {
protected:
    void TearDown() override {
        // A test may have reset the receiver and left it null.
        if (receiver)
            receiver->stopServer();
    }
    /// Starts the receiver's server with its default settings; its port, or 0.
    std::uint16_t start(InboxReceiver& on) {
        on.startServer(0, false, std::nullopt);
        std::uint16_t port = 0;
        // The predicate stores the port as it polls; if the deadline passes, the port is still 0
        // and the caller's ASSERT_NE ends the test.
        waitUntil([&] { return (port = portOf(on.serverState())) != 0; });
        return port;
    }
};

TEST_F(ReplayTests, ACapturedRequestIsRefusedAfterItsUseBeforeAndAfterTheLibraryQuits) {
    receiver->approve(recorder.card());
    std::uint16_t port = start(*receiver);
    ASSERT_NE(port, 0);
    const Captured status = capture(recorder, libraryIdentity.card(), "GET", "/v1/status");
    EXPECT_EQ(statusFrom(port, status.wire(true)), 200);
    // Replayed with and without the head fields, again and again: refused each time.
    for (int use = 0; use < 5; ++use) {
        SCOPED_TRACE(use);
        // The stripped form comes first: leaving out the head fields must not make a used request
        // pass as an older recorder's new one.
        EXPECT_EQ(statusFrom(port, status.wire(false)), 401);
        EXPECT_EQ(statusFrom(port, status.wire(true)), 401);
    }
    // An older recorder's request, without head fields: answered once.
    Captured older = capture(recorder, libraryIdentity.card(), "GET", "/v1/routes");
    // The 200 shows that missing head fields are no reason for refusal in themselves.
    EXPECT_EQ(statusFrom(port, older.wire(false)), 200);
    EXPECT_EQ(statusFrom(port, older.wire(false)), 401);

    // The library quits, and a new one over the same data root starts.
    receiver->stopServer();
    receiver.reset();
    auto restarted = InboxReceiver::make(library.shared(), libraryIdentity, nullptr);
    restarted->attach(box);
    port = start(*restarted);
    ASSERT_NE(port, 0);
    // This receiver has answered nothing yet, so the refusals rest on what the earlier run kept.
    EXPECT_EQ(statusFrom(port, status.wire(false)), 401);
    EXPECT_EQ(statusFrom(port, status.wire(true)), 401);
    EXPECT_EQ(statusFrom(port, older.wire(false)), 401);
    // What the recorder sends anew is answered.
    EXPECT_EQ(
        statusFrom(port, capture(recorder, libraryIdentity.card(), "GET", "/v1/status").wire(true)),
        200);
    EXPECT_TRUE(std::filesystem::exists(InboxReceiver::usedSignaturesFile(library.paths())));
    restarted->stopServer();
}

// The answers are sealed into the library's tmp, so what a library ended in the middle of one
// left there goes with that folder's sweep when the next one starts.
TEST_F(ReplayTests, AnswerFilesLeftByAnEarlierRunAreRemovedAtStart) {
    const std::filesystem::path folder = InboxReceiver::answerFolder(library.paths());
    std::filesystem::create_directories(folder);
    const std::filesystem::path left = folder / (std::string(BoxHTTP::Service::answerPrefix) +
                                                 "00112233445566778899aabbccddeeff.qmenv");
    std::ofstream(left) << "sealed";
    // The receiver is made anew because the leftover has to be in place before the start that
    // sweeps it.
    receiver.reset();
    receiver = InboxReceiver::make(library.shared(), libraryIdentity, nullptr);
    receiver->attach(box);
    EXPECT_FALSE(std::filesystem::exists(left));
    // Ties the swept folder to the one the service is given for its answers.
    EXPECT_EQ(receiver->routerService(std::nullopt).answerFolder, folder);
}

TEST_F(ReplayTests, ACapturedRequestIsRefusedAfterTheLibraryWasKilled) {
    const std::filesystem::path file = boxDir / "used-signatures";
    const Card card = recorder.card();
    const auto serve = [&] {
        BoxHTTP::Service service(
            Box(boxDir.path()), libraryIdentity,
            [card](const std::string& id) -> std::optional<Card> {
                return id == card.id ? std::optional<Card>(card) : std::nullopt;
            },
            [] { return BoxHTTP::Routes{}; });
        // Each call builds a new UsedSignatures, so two servers share only the file's path.
        service.used = std::make_shared<BoxHTTP::UsedSignatures>(file, Date::now());
        return std::make_unique<BoxServer>(std::move(service), 0);
    };

    // The first library runs in a process of its own, which is killed without warning.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The server is created after the fork, since a child gets only the calling thread.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto server = serve();
        server->start(false);
        const std::uint16_t bound = server->boundPort();
        (void)!::write(ready[1], &bound, sizeof bound);
        // The child must never return into the test framework, so it waits here until it is
        // killed.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    std::uint16_t port = 0;
    // With the parent's write end closed, a child that dies early makes read return 0 instead of
    // blocking forever.
    const bool gotPort = ::read(ready[0], &port, sizeof port) == sizeof port && port != 0;
    ::close(ready[0]);
    const Captured status = capture(recorder, libraryIdentity.card(), "GET", "/v1/status");
    const Captured older = capture(recorder, libraryIdentity.card(), "GET", "/v1/routes");
    // No ASSERT yet: the child has to be killed and reaped even when no port came.
    if (gotPort) {
        EXPECT_EQ(statusFrom(port, status.wire(true)), 200);
        EXPECT_EQ(statusFrom(port, status.wire(false)), 401);
        EXPECT_EQ(statusFrom(port, older.wire(false)), 200);
    }
    ::kill(child, SIGKILL);
    // SIGKILL cannot be caught, so no shutdown code ran and the used signatures must already be in
    // the file. Waiting for the child's end keeps the two servers from overlapping.
    int exit = 0;
    ::waitpid(child, &exit, 0);
    ASSERT_TRUE(gotPort);

    auto server = serve();
    server->start(false);
    port = server->boundPort();
    EXPECT_EQ(statusFrom(port, status.wire(true)), 401);
    EXPECT_EQ(statusFrom(port, status.wire(false)), 401);
    EXPECT_EQ(statusFrom(port, older.wire(false)), 401);
}

}  // namespace
}  // namespace quillmere::testing
