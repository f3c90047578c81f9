/*
 * Drives a BoxServer over real loopback sockets and checks the bytes that come back, what its
 * router was handed and what its statistics say. The earlier tests put a recording router behind
 * the server and use made-up admissions, so that limits can shrink to a few connections or bytes;
 * later ones put the real BoxHTTP::Service there and sign their requests. The server works beside
 * the test's thread, so tests wait with eventually() on a counter before their next step: the
 * counter shows that earlier bytes were read, and the order of those reads decides who gives way.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmerePipelineTests/Receiving/FakeBonjourAdvertiser.hpp"
#include "QuillmerePipelineTests/Receiving/RawConnection.hpp"
#include "QuillmereTransfer/Box/BoxAdmission.hpp"
#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::bodyOf;
using testing::RawConnection;
using testing::statusOf;

/// Stands in for the router: keeps every request it is handed and answers 200 "ok", or what
/// the test sets.
class StandInRouter {
public:
    // Called on the server's side while the test may be reading, hence the lock around both the
    // record and the answer. The request is recorded before the answer is chosen, so a test that
    // sees requests() grow knows the router was entered, not that the answer has been sent.
    BoxHTTP::Response operator()(const BoxHTTP::Request& request, Date) {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
        // A set answer is copied out, not used up: it serves every later request until answer()
        // replaces it.
        if (answer_)
            return *answer_;
        return BoxHTTP::Response(200, bytesOf("ok"), "text/plain");
    }
    // May be called while the server runs. Requests handled from then on get the new answer; those
    // already answered keep the old one.
    void answer(BoxHTTP::Response response) {
        std::lock_guard guard(lock_);
        answer_ = std::move(response);
    }
    // Gives a copy, so that a test can look through it after the lock is released while further
    // requests are still being added.
    std::vector<BoxHTTP::Request> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    // Mutable so that the const requests() can take it.
    mutable std::mutex lock_;
    std::vector<BoxHTTP::Request> requests_;
    // Empty until a test sets it, which is what selects the default 200 "ok".
    std::optional<BoxHTTP::Response> answer_;
};

/// Limits for tests: a short wait for the peer to go after the answer, since the raw test
/// client keeps its side open.
BoxServer::Limits testLimits() {
    BoxServer::Limits limits;
    limits.lingerTime = 250ms;
    return limits;
}

BoxServer::Options testOptions() {
    BoxServer::Options options;
    // The rest stays at the server's defaults. Tests that need other limits start from
    // testLimits() too and pass the changed copy through withLimits(), which keeps the short
    // linger.
    options.limits = testLimits();
    return options;
}

/// A started server on a port of the system's choice over a stand-in router.
struct Running {
    // Shared, because the handler given to the server keeps a reference of its own; the test reads
    // the same object through this one.
    std::shared_ptr<StandInRouter> router = std::make_shared<StandInRouter>();
    Identity library = Identity::make("書斎の Mac");
    // The texts in the order the server reported them. Guarded by statesLock, since a report can
    // come while the test is reading.
    std::vector<std::string> states;
    std::mutex statesLock;
    // Must stay the last member: members are destroyed in reverse order, so the server goes first,
    // while states and statesLock, which its callback reaches through this, still exist.
    std::unique_ptr<BoxServer> server;

    // Starts the server at once; when the constructor returns the port is bound and port() can be
    // used. The object must stay where it was built, since the state callback holds its address.
    explicit Running(BoxServer::Options options = testOptions(), bool advertise = false) {
        auto shared = router;
        server = std::make_unique<BoxServer>(
            [shared](const BoxHTTP::Request& r, Date now) { return (*shared)(r, now); },
            library.card(), 0, std::move(options));
        server->start(advertise, [this](const std::string& text) {
            std::lock_guard guard(statesLock);
            states.push_back(text);
        });
    }
    // The port really bound. The server's own port() keeps the 0 it was given, so it cannot be
    // used for connecting.
    std::uint16_t port() const { return server->boundPort(); }
    std::vector<std::string> seen() {
        std::lock_guard guard(statesLock);
        return states;
    }
};

/// Sends the pieces in order (pausing between them when asked), optionally ends the sending
/// side, and collects the answer.
RawConnection::Outcome exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                                bool finish = false, std::chrono::milliseconds pause = 0ms,
                                std::chrono::milliseconds limit = 10s) {
    RawConnection connection(port);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which GoogleTest
    // allows only in functions returning void.
    EXPECT_TRUE(connection.connected());
    for (const auto& piece : pieces) {
        // The result is not checked, because the server may rightly have refused the request and
        // closed before the last piece goes out, as with an oversized head.
        connection.send(piece);
        // The pause follows the last piece as well, so seven pieces at 150 ms take a little over a
        // second before the answer is read.
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    // Ends the sending side only, so an answer could still be read. This is how a test plays a
    // peer that stops in the middle of its request.
    if (finish)
        connection.finishSending();
    // The connection goes with the local variable on return, so the server need not linger over it
    // for long.
    return connection.receive(limit);
}

// One string of length one for each byte, so a multi-byte character is cut in its middle. The
// constructor from a count and a character keeps zero bytes too.
std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> pieces;
    for (char c : text)
        pieces.emplace_back(1, c);
    return pieces;
}

/// Waits (bounded) until the condition holds.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = testing::waitDeadline) {
    // The steady clock, so that setting the machine's time during a run neither shortens nor
    // stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look: the condition may have come true during the final 10 ms sleep, and a limit of
    // zero still gets one check. Since the condition is evaluated again and again, it must be
    // harmless to repeat.
    return condition();
}

const std::string okAnswer = "HTTP/1.1 200 OK\r\n"
                             "Content-Type: text/plain\r\n"
                             "Content-Length: 2\r\n"
                             "Connection: close\r\n\r\n"
                             "ok";

// MARK: - Requests on the wire

TEST(BoxServerTests, RequestInManySmallReadsIsAnsweredLikeOneInOneRead) {
    Running running;
    const std::string request = "PUT /v1/envelopes/x HTTP/1.1\r\nContent-Length: 5\r\n"
                                "X-Quillmere-Sender: 0123456789abcdef\r\n\r\nhello";
    const auto whole = exchange(running.port(), {request});
    // The request is 94 bytes, so this sends 94 pieces 1 ms apart, and the server can find the
    // line ends, the blank line and the body cut at any point.
    const auto split = exchange(running.port(), bytewise(request), false, 1ms);
    EXPECT_EQ(whole.bytes, okAnswer);
    EXPECT_EQ(split.bytes, okAnswer);
    EXPECT_TRUE(whole.closed);
    EXPECT_TRUE(split.closed);
    const auto requests = running.router->requests();
    ASSERT_EQ(requests.size(), 2u);
    // Compares the two parsed requests as a whole; the checks below then pin down what both of
    // them contain.
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path, "/v1/envelopes/x");
    EXPECT_EQ(textOf(requests[0].body), "hello");
}

TEST(BoxServerTests, AnswersOnTheWire) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        bool finish;
        int status;                             // 0: no answer at all
        std::string errorBody;                  // for the server's own answers
        std::optional<std::string> routedBody;  // what the router got, if it was called
    };
    // The text in front is 27 bytes, so pad gets 16,357 and both together fill 16,384 exactly. The
    // first case adds one letter to reach 16,385.
    const std::string pad(16'384 - std::string("GET /v1/hello HTTP/1.1\r\nX: ").size(), 'a');
    // The length cases show that Content-Length is a short run of plain digits: a sign, a letter
    // or 20 digits is refused even where the value would be 4, while a repeated field is taken if
    // both agree. Where the length and the bytes sent differ, the length rules: with 3 announced,
    // "body" reaches the router as "bod". Cases with finish set end the sending side early and
    // expect silence, not an error.
    const Case cases[] = {
        {"header block of 16,385 bytes without blank line",
         {"GET /v1/hello HTTP/1.1\r\nX: " + pad + "a"},
         false,
         431,
         R"({"error":"ヘッダが大きすぎます"})",
         std::nullopt},
        {"method alone",
         {"GET\r\n\r\n"},
         false,
         400,
         R"({"error":"要求の行が読めません"})",
         std::nullopt},
        {"header not UTF-8",
         {"GET /x\r\nX: \xc3\x28\r\n\r\n"},
         false,
         400,
         R"({"error":"ヘッダが読めません"})",
         std::nullopt},
        {"length one above the largest envelope",
         {"PUT /v1/envelopes/x\r\nContent-Length: 209715201\r\n\r\n"},
         false,
         413,
         R"({"error":"大きすぎます"})",
         std::nullopt},
        {"negative length",
         {"POST /v1/requests\r\nContent-Length: -3\r\n\r\n"},
         false,
         400,
         R"({"error":"Content-Length が読めません"})",
         std::nullopt},
        {"letters as the length",
         {"POST /v1/requests\r\nContent-Length: ten\r\n\r\nbody"},
         false,
         400,
         R"({"error":"Content-Length が読めません"})",
         std::nullopt},
        {"plus sign",
         {"POST /v1/requests\r\nContent-Length: +4\r\n\r\nbody"},
         false,
         400,
         R"({"error":"Content-Length が読めません"})",
         std::nullopt},
        {"20 digits with leading zeros",
         {"POST /v1/requests\r\nContent-Length: 00000000000000000004\r\n\r\nbody"},
         false,
         400,
         R"({"error":"Content-Length が読めません"})",
         std::nullopt},
        {"two different lengths",
         {"POST /v1/requests\r\nContent-Length: 4\r\nContent-Length: 3\r\n\r\nbody"},
         false,
         400,
         R"({"error":"Content-Length が読めません"})",
         std::nullopt},
        {"a digit and a letter",
         {"POST /v1/requests\r\nContent-Length: 4a\r\n\r\nbody"},
         false,
         400,
         R"({"error":"Content-Length が読めません"})",
         std::nullopt},
        {"white space before the colon",
         {"POST /v1/requests\r\nContent-Length\t : 4\r\n\r\nbody"},
         false,
         400,
         R"({"error":"ヘッダが読めません"})",
         std::nullopt},
        {"all capitals, spaces and tabs after the colon",
         {"POST /v1/requests\r\nCONTENT-LENGTH: \t4 \r\n\r\nbody"},
         false,
         200,
         "",
         "body"},
        {"a line folded onto the one before",
         {"POST /v1/requests\r\nX-A: 1\r\n Content-Length: 4\r\n\r\nbody"},
         false,
         400,
         R"({"error":"ヘッダが読めません"})",
         std::nullopt},
        {"the same length twice",
         {"POST /v1/requests\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nbody"},
         false,
         200,
         "",
         "bod"},
        {"pipelined second request ignored",
         {"POST /v1/requests\r\nContent-Length: 2\r\n\r\nabGET /v1/hello\r\n\r\n"},
         false,
         200,
         "",
         "ab"},
        {"body cut short by the peer",
         {"POST /v1/requests\r\nContent-Length: 10\r\n\r\nabcde"},
         true,
         0,
         "",
         std::nullopt},
        {"head cut short by the peer",
         {"POST /v1/requests\r\nContent-"},
         true,
         0,
         "",
         std::nullopt},
        {"no version", {"GET /v1/hello\r\n\r\n"}, false, 200, "", ""},
        {"header block of 40,000 bytes in one read",
         {"GET /v1/hello HTTP/1.1\r\nX: " + std::string(40'000, 'a') + "\r\n\r\n"},
         false,
         431,
         R"({"error":"ヘッダが大きすぎます"})",
         std::nullopt},
        {"a field hidden behind a lone LF",
         {"POST /v1/requests HTTP/1.1\r\nX-A: 1\nContent-Length: 5\r\n\r\nhello"},
         false,
         400,
         R"({"error":"ヘッダが読めません"})",
         std::nullopt},
        {"chunked body",
         {"POST /v1/requests HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n"},
         false,
         400,
         R"({"error":"Transfer-Encoding には対応していません"})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server and router of its own for each case, so the list of requests holds nothing from
        // the case before.
        Running running;
        const auto outcome = exchange(running.port(), c.pieces, c.finish);
        EXPECT_TRUE(outcome.closed);
        EXPECT_EQ(statusOf(outcome.bytes), c.status);
        // statusOf gives 0 when there is no status to read. The empty bytes make sure that nothing
        // unreadable was sent either.
        if (c.status == 0) {
            EXPECT_EQ(outcome.bytes, "");
        }
        if (!c.errorBody.empty()) {
            // Compared as parsed JSON, so that spacing and the escaping of the Japanese text do
            // not matter.
            EXPECT_EQ(Json::parse(bodyOf(outcome.bytes)), Json::parse(c.errorBody));
            EXPECT_NE(outcome.bytes.find("Content-Type: application/json; charset=utf-8\r\n"),
                      std::string::npos);
        }
        const auto requests = running.router->requests();
        // A routedBody that is present but empty means the router was called with no body, as for
        // "no version"; nullopt means the request must not have reached it.
        if (c.routedBody) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(textOf(requests[0].body), *c.routedBody);
        } else {
            EXPECT_TRUE(requests.empty());
        }
    }
}

TEST(BoxServerTests, FullHeaderBlockWithoutBlankLineKeepsWaiting) {
    Running running;
    RawConnection connection(running.port());
    const std::string start = "GET /v1/hello HTTP/1.1\r\nX-Pad: ";
    // 31 bytes of start and 16,353 letters make exactly 16,384, one byte short of what is refused.
    ASSERT_TRUE(connection.send(start + std::string(16'384 - start.size(), 'a')));
    // The receive runs out after 500 ms without closing anything, so the same connection can go on
    // to send the byte that tips it over.
    const auto waiting = connection.receive(500ms);
    EXPECT_FALSE(waiting.closed);
    EXPECT_EQ(waiting.bytes, "");
    ASSERT_TRUE(connection.send("a"));
    const auto answer = connection.receive();
    EXPECT_EQ(statusOf(answer.bytes), 431);
    EXPECT_TRUE(answer.closed);
}

TEST(BoxServerTests, LargestBodyArrivesWhole) {
    // 200 MiB, one byte below the length that AnswersOnTheWire expects to be refused with 413.
    constexpr std::size_t size = 209'715'200;
    // Atomic because the router writes it on the server's side and the test reads it.
    std::atomic<bool> whole{false};
    auto router = [&](const BoxHTTP::Request& request, Date) {
        bool same = request.body.size() == size;
        // Looks at one byte in 4,093 instead of all 200 million. The step is odd, so the samples
        // run through all 256 values of the pattern (0, 253, 250 and so on), and a lost piece
        // shows up unless it shifts the rest by a multiple of 256.
        for (std::size_t i = 0; same && i < request.body.size(); i += 4093)
            same = request.body[i] == static_cast<std::uint8_t>(i % 256);
        whole = same;
        return BoxHTTP::Response(201, {}, BoxHTTP::Response::octetStream);
    };
    BoxServer server(router, Identity::make("本体").card(), 0, testOptions());
    server.start(false);
    RawConnection connection(server.boundPort());
    ASSERT_TRUE(
        connection.send("PUT /v1/envelopes/x HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n"));
    // 1 MiB is a multiple of 256, so sending the same chunk again continues the pattern without a
    // seam, and 200 chunks add up exactly to the announced length.
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i % 256);
    for (std::size_t sent = 0; sent < size; sent += chunk.size())
        ASSERT_TRUE(connection.send(chunk));
    const auto answer = connection.receive(60s);
    EXPECT_EQ(statusOf(answer.bytes), 201);
    EXPECT_TRUE(whole);
    // Checked at once, without waiting: the body's bytes must be given back to the budget by the
    // time the answer can be read.
    EXPECT_EQ(server.statistics().bufferedBytes, 0u);
}

TEST(BoxServerTests, AnswerHeadAndBodyAsTheRouterGaveThem) {
    Running running;
    BoxHTTP::Response answer = BoxHTTP::Response::json(418, Json{{"a", 1}});
    answer.headers["X-Quillmere-Reply"] = "cmVwbHk=";
    running.router->answer(answer);
    const auto outcome = exchange(running.port(), {"GET /v1/status HTTP/1.1\r\n\r\n"});
    // The status 418 goes out with the plain word Status as its phrase. The type and the length
    // come first, then the router's further field, then Connection.
    EXPECT_EQ(outcome.bytes, "HTTP/1.1 418 Status\r\n"
                             "Content-Type: application/json; charset=utf-8\r\n"
                             "Content-Length: " +
                                 std::to_string(answer.body.size()) +
                                 "\r\n"
                                 "X-Quillmere-Reply: cmVwbHk=\r\n"
                                 "Connection: close\r\n\r\n" +
                                 textOf(answer.body));
}

TEST(BoxServerTests, ReachableOverIPv6AndIPv4) {
    Running running;
    EXPECT_EQ(exchange(running.port(), {"GET /v1/hello\r\n\r\n"}).bytes, okAnswer);
    // A plain socket for the IPv6 half. A machine that cannot open one has no IPv6, which skips
    // the rest instead of failing; the first half has been checked by then.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        GTEST_SKIP() << "no IPv6 here";
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(running.port());
    address.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::string request = "GET /v1/hello\r\n\r\n";
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE, which
    // would end the whole test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    // Reads until the server closes, when recv gives 0; an error, being negative, ends the loop as
    // well.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(answer, okAnswer);
}

// MARK: - Limits

BoxServer::Options withLimits(BoxServer::Limits limits) {
    BoxServer::Options options;
    options.limits = limits;
    return options;
}

TEST(BoxServerTests, HeaderBlockMustArriveInTime) {
    BoxServer::Limits limits = testLimits();
    limits.headerTime = 400ms;
    Running running(withLimits(limits));
    // Stalled, and trickled: sending a byte now and then does not extend the time.
    const auto stalled = exchange(running.port(), {"GET /v1/hello HTTP/1.1\r\n"}, false, 0ms, 5s);
    EXPECT_TRUE(stalled.closed);
    EXPECT_EQ(stalled.bytes, "");
    // 48 bytes at 30 ms each take about 1.4 s, well past the 400 ms allowed for the head.
    const auto trickled =
        exchange(running.port(), bytewise("GET /v1/hello HTTP/1.1\r\nHost: a-rather-long-name"),
                 false, 30ms, 5s);
    EXPECT_TRUE(trickled.closed);
    EXPECT_EQ(trickled.bytes, "");
    EXPECT_TRUE(running.router->requests().empty());
    // Both connections must have left the server's count too, not just have fallen silent.
    EXPECT_EQ(running.server->statistics().openConnections, 0u);
}

TEST(BoxServerTests, BodyMustKeepArriving) {
    BoxServer::Limits limits = testLimits();
    // The body's clock measures the time without progress, so five bytes of ten and then silence
    // run into it.
    limits.progressTime = 400ms;
    Running running(withLimits(limits));
    const auto stalled = exchange(
        running.port(), {"POST /v1/requests\r\nContent-Length: 10\r\n\r\nabcde"}, false, 0ms, 5s);
    EXPECT_TRUE(stalled.closed);
    EXPECT_EQ(stalled.bytes, "");
    EXPECT_TRUE(running.router->requests().empty());

    // A slow body that keeps moving is taken, however long it takes in all.
    std::vector<std::string> pieces = {"POST /v1/requests\r\nContent-Length: 6\r\n\r\n"};
    for (char c : std::string("slowly"))
        pieces.emplace_back(1, c);
    // The head and six letters are seven pieces 150 ms apart: about a second in all, more than the
    // 400 ms, but no single gap comes near it.
    const auto slow = exchange(running.port(), pieces, false, 150ms);
    EXPECT_EQ(slow.bytes, okAnswer);
    ASSERT_EQ(running.router->requests().size(), 1u);
    EXPECT_EQ(textOf(running.router->requests().at(0).body), "slowly");
}

/// An admission without signatures: a head whose sender field names `approved` may send the
/// largest envelope and counts as an approved sender's; every other head takes a stranger's
/// limit and is refused 401 above it.
BoxServer::Admit admitting(std::string approved) {
    // The name is captured by value, so the returned function does not depend on the caller's
    // string.
    return [approved](const BoxHTTP::Request& head, Date) {
        BoxHTTP::Admission admitted;
        // Set for strangers and approved senders alike; it comes into play when the announced
        // length exceeds maxBody, which strangers keep at the default of Admission.
        admitted.refusal = BoxHTTP::Response::error(401, "署名を確かめられません");
        // Looked up in lower case although the tests send X-Quillmere-Sender: the parsed head is
        // expected to hold its field names that way.
        const auto it = head.headers.find("x-quillmere-sender");
        if (it != head.headers.end() && it->second == approved) {
            admitted.trusted = true;
            admitted.sender = approved;
            admitted.maxBody = static_cast<std::size_t>(BoxHTTP::maxEnvelope);
        }
        return admitted;
    };
}

const std::string approvedID = "00000000000000aa";

/// The head of an upload whose sender field names `sender`.
std::string uploadHead(std::size_t length, const std::string& sender = approvedID) {
    // With a one-digit length and a 16-character sender this is 89 bytes, and with a three-digit
    // length 91. The byte counts that tests below wait for are built on this size, so changing the
    // text changes the sums.
    return "PUT /v1/envelopes/x HTTP/1.1\r\nX-Quillmere-Sender: " + sender +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

/// The server closed the connection without a word.
void expectDropped(RawConnection& connection) {
    // A connection dropped for lack of room gets no status at all, which sets it apart from a 503.
    // Requiring closed as well rules out a receive that merely ran out of time.
    const auto outcome = connection.receive();
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.bytes, "");
}

TEST(BoxServerTests, WhenAllSlotsAreTakenTheOldestHeadGivesWayThenTheIdlestStranger) {
    BoxServer::Options options = withLimits(testLimits());
    options.limits.maxConnections = 3;
    options.admit = admitting(approvedID);
    Running running(std::move(options));
    const auto open = [&](std::size_t n) {
        return eventually([&] { return running.server->statistics().openConnections == n; });
    };

    RawConnection first(running.port()), second(running.port());
    RawConnection upload(running.port());
    ASSERT_TRUE(upload.send(uploadHead(4) + "ab"));
    // Both this wait and the next are needed. This one shows that the three slots are taken; the
    // next, for 89 bytes of head and 2 of body, that the upload's head has been read. Until then
    // the upload would itself be a connection without a head and could be the one to go.
    ASSERT_TRUE(open(3));
    ASSERT_TRUE(eventually(
        [&] { return running.server->statistics().bufferedBytes == uploadHead(4).size() + 2; }));

    // Full: each newcomer takes the place of the oldest connection that has sent no head yet.
    EXPECT_EQ(exchange(running.port(), {"GET /v1/hello\r\n\r\n"}).bytes, okAnswer);
    expectDropped(first);
    // Fills the slot freed by the answered request, so that the table is full again. Being younger
    // than second, it must not be the one to give way.
    auto third = std::make_unique<RawConnection>(running.port());
    ASSERT_TRUE(open(3));
    EXPECT_EQ(exchange(running.port(), {"GET /v1/hello\r\n\r\n"}).bytes, okAnswer);
    expectDropped(second);
    EXPECT_EQ(running.server->statistics().connectionsGivenWay, 2u);
    third.reset();

    // With no head left to wait for, the stranger that has kept quiet longest goes; the
    // approved sender's upload stays whatever its age.
    ASSERT_TRUE(open(1));
    const std::string pairing = "POST /v1/requests\r\nContent-Length: 10\r\n\r\nab";
    const auto buffered = [&](std::size_t bytes) {
        return eventually([&] { return running.server->statistics().bufferedBytes == bytes; });
    };
    const std::size_t held = uploadHead(4).size() + 2;
    RawConnection quiet(running.port()), talking(running.port());
    ASSERT_TRUE(quiet.send(pairing));
    ASSERT_TRUE(buffered(held + pairing.size()));
    // Each send is waited for before the next, so the server reads them in this order: 91 bytes
    // held, then 134, 177 and 178. The extra byte from talking makes quiet the one that has been
    // silent longest, although both began their bodies.
    ASSERT_TRUE(talking.send(pairing));
    ASSERT_TRUE(buffered(held + 2 * pairing.size()));
    ASSERT_TRUE(talking.send("c"));
    ASSERT_TRUE(buffered(held + 2 * pairing.size() + 1));
    EXPECT_EQ(exchange(running.port(), {"GET /v1/hello\r\n\r\n"}).bytes, okAnswer);
    expectDropped(quiet);
    ASSERT_TRUE(talking.send("defghij"));
    EXPECT_EQ(talking.receive().bytes, okAnswer);
    ASSERT_TRUE(upload.send("cd"));
    EXPECT_EQ(upload.receive().bytes, okAnswer);
    // first, second and quiet gave way. Requests that were answered, and third, which the test
    // closed itself, are not counted.
    EXPECT_EQ(running.server->statistics().connectionsGivenWay, 3u);
}

TEST(BoxServerTests, ApprovedSendersRequestsNeverGiveWayToANewConnection) {
    BoxServer::Options options = withLimits(testLimits());
    options.limits.maxConnections = 3;
    options.admit = admitting(approvedID);
    Running running(std::move(options));
    std::vector<std::unique_ptr<RawConnection>> uploads;
    for (int i = 0; i < 3; ++i) {
        uploads.push_back(std::make_unique<RawConnection>(running.port()));
        ASSERT_TRUE(uploads.back()->send(uploadHead(4) + "ab"));
    }
    // An approved sender is recognised by its head, so the stranger may come only once the three
    // heads of 89 bytes, 267 together, are buffered. Earlier, an upload could still pass for a
    // stranger.
    ASSERT_TRUE(eventually([&] {
        const auto stats = running.server->statistics();
        return stats.openConnections == 3 && stats.bufferedBytes >= 3 * uploadHead(4).size();
    }));
    // With nobody to give way, it is the newcomer that is dropped unanswered, and the counter of
    // connections given way stays at zero.
    RawConnection stranger(running.port());
    expectDropped(stranger);
    for (auto& upload : uploads) {
        ASSERT_TRUE(upload->send("cd"));
        EXPECT_EQ(upload->receive().bytes, okAnswer);
    }
    EXPECT_EQ(running.server->statistics().connectionsGivenWay, 0u);
    EXPECT_EQ(running.router->requests().size(), 3u);
}

TEST(BoxServerTests, OneAddressHoldsAtMostItsShareOfConnectionsSendingTheirHeads) {
    BoxServer::Options options = withLimits(testLimits());
    options.limits.maxStrangersPerAddress = 3;
    Running running(std::move(options));
    std::vector<std::unique_ptr<RawConnection>> idle;
    // The address may hold three such connections, so the fourth puts out idle[0] and the fifth
    // idle[1], although the server as a whole has slots to spare.
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<RawConnection>(running.port()));
        ASSERT_TRUE(idle.back()->connected());
        ASSERT_TRUE(idle.back()->send("GET /v1/hello HTTP/1.1\r\nX-A"));
    }
    expectDropped(*idle[0]);
    expectDropped(*idle[1]);
    EXPECT_TRUE(eventually([&] {
        const auto stats = running.server->statistics();
        return stats.openConnections == 3 && stats.connectionsGivenWay == 2;
    }));
    // The address's newest request still gets in, in place of its oldest.
    EXPECT_EQ(exchange(running.port(), {"GET /v1/hello\r\n\r\n"}).bytes, okAnswer);
    expectDropped(*idle[2]);
    for (std::size_t i = 3; i < idle.size(); ++i) {
        // Completes the field cut off after X-A. An answer shows that the partial heads of the
        // survivors were kept intact while others were being dropped.
        ASSERT_TRUE(idle[i]->send(": 1\r\n\r\n"));
        EXPECT_EQ(idle[i]->receive().bytes, okAnswer);
    }
}

TEST(BoxServerTests, WhenAllSlotsAreTakenTheAddressHoldingTheMostGivesWayBeforeANewcomer) {
    BoxServer::Options options = withLimits(testLimits());
    options.limits.maxConnections = 4;
    // As high as the total limit, so the share of one address cannot be what makes room here.
    options.limits.maxStrangersPerAddress = 4;
    // No grace for a connection just accepted, so that it plays no part in the choice and the
    // count per address decides.
    options.limits.acceptGrace = 0ms;
    Running running(std::move(options));
    const std::string partial = "GET /v1/hello HTTP/1.1\r\nX-A";
    // The honest newcomer came first, so it is the oldest head; then one address's crowd.
    RawConnection honest(running.port(), "127.0.0.3");
    ASSERT_TRUE(honest.send(partial));
    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (int i = 0; i < 3; ++i) {
        crowd.push_back(std::make_unique<RawConnection>(running.port(), "127.0.0.2"));
        ASSERT_TRUE(crowd.back()->send(partial));
    }
    // 27 bytes from each of four connections, 108 together: the server has taken in all of them,
    // and what they sent, before the newcomer forces a choice.
    ASSERT_TRUE(eventually([&] {
        const auto stats = running.server->statistics();
        return stats.openConnections == 4 && stats.bufferedBytes == 4 * partial.size();
    }));

    // Full: the room comes from the crowd's oldest, not from the one that holds a single slot.
    EXPECT_EQ(exchange(running.port(), {"GET /v1/hello\r\n\r\n"}).bytes, okAnswer);
    expectDropped(*crowd[0]);
    ASSERT_TRUE(honest.send(": 1\r\n\r\n"));
    EXPECT_EQ(honest.receive().bytes, okAnswer);
    EXPECT_EQ(running.server->statistics().connectionsGivenWay, 1u);
}

TEST(BoxServerTests, StrangersInTheirBodiesCountAgainstTheirAddressToo) {
    BoxServer::Options options = withLimits(testLimits());
    options.limits.maxStrangersPerAddress = 3;
    Running running(std::move(options));
    const std::string pairing = "POST /v1/requests\r\nContent-Length: 10\r\n\r\nab";
    std::vector<std::unique_ptr<RawConnection>> dripping;
    for (int i = 0; i < 3; ++i) {
        dripping.push_back(std::make_unique<RawConnection>(running.port(), "127.0.0.2"));
        ASSERT_TRUE(dripping.back()->connected());
        ASSERT_TRUE(dripping.back()->send(pairing));
    }
    // Three times 43 bytes. The heads are complete and the requests are in their bodies, so none
    // of them can be dropped here as a head still awaited.
    ASSERT_TRUE(eventually(
        [&] { return running.server->statistics().bufferedBytes == 3 * pairing.size(); }));
    // A fourth from that address takes the place of its oldest, body or not...
    RawConnection fourth(running.port(), "127.0.0.2");
    ASSERT_TRUE(fourth.connected());
    expectDropped(*dripping[0]);
    // ...and another address is not held back by them.
    EXPECT_EQ(exchange(running.port(), {"GET /v1/hello\r\n\r\n"}).bytes, okAnswer);
    for (std::size_t i = 1; i < dripping.size(); ++i) {
        ASSERT_TRUE(dripping[i]->send("cdefghij"));
        EXPECT_EQ(dripping[i]->receive().bytes, okAnswer);
    }
    EXPECT_EQ(running.server->statistics().connectionsGivenWay, 1u);
}

TEST(BoxServerTests, AConnectionJustAcceptedIsReadBeforeItCanGiveWay) {
    // The outcome must be the same without any grace and with a long one: the bytes already
    // waiting on the upload are looked at before it can be chosen to give way.
    for (const auto grace : {0ms, 2'000ms}) {
        SCOPED_TRACE(grace.count());
        // The first request holds the server's queue in its router while an upload and then
        // an idle newcomer connect: once it lets go, the newcomer is taken in before the
        // upload's head has been read.
        std::mutex lock;
        // The lock, this condition and the flags are declared before the server, so they outlive
        // the router calls that refer to them.
        std::condition_variable changed;
        bool entered = false, released = false;
        auto router = [&](const BoxHTTP::Request& request, Date) {
            if (request.path == "/v1/hold") {
                std::unique_lock guard(lock);
                entered = true;
                changed.notify_all();
                // Bounded, so that an assertion that fails in the test and leaves released false
                // cannot hold the server's queue for good.
                changed.wait_for(guard, 20s, [&] { return released; });
            }
            return BoxHTTP::Response(200, bytesOf("ok"), "text/plain");
        };
        BoxServer::Options options = testOptions();
        // Two slots for three connections: holder and upload fill them, so newcomer needs room
        // made for it.
        options.limits.maxConnections = 2;
        options.limits.acceptGrace = grace;
        options.admit = admitting(approvedID);
        BoxServer server(router, Identity::make("本体").card(), 0, options);
        server.start(false);

        RawConnection holder(server.boundPort());
        ASSERT_TRUE(holder.send("GET /v1/hold\r\n\r\n"));
        {
            std::unique_lock guard(lock);
            // Waits until the router is really holding the queue. If the others connected earlier,
            // the server could take them in one by one and the situation under test would not
            // arise.
            ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return entered; }));
        }
        RawConnection upload(server.boundPort());
        ASSERT_TRUE(upload.send(uploadHead(2) + "ok"));
        RawConnection newcomer(server.boundPort());
        ASSERT_TRUE(newcomer.connected());
        {
            std::lock_guard guard(lock);
            // Changed under the lock, so that the router cannot test the flag, miss the change and
            // fall asleep after the notification.
            released = true;
        }
        changed.notify_all();
        EXPECT_EQ(holder.receive().bytes, okAnswer);
        // The upload was read, not dropped: the newcomer's room came from the answered one.
        EXPECT_EQ(upload.receive().bytes, okAnswer);
    }
}

TEST(BoxServerTests, BudgetSharesBoundEachApprovedSenderAndEveryRequestTogether) {
    BoxServer::Limits limits;
    limits.maxBuffered = 1'000;
    limits.maxBufferedPerSender = 600;
    struct Case {
        std::string name;
        // What is held already: first by all requests together, then by this sender's own.
        BoxServer::Holding held;
        std::size_t more;
        bool trusted;
        bool fits;
    };
    // Reaching a limit exactly still fits: 500 + 100 fills a share of 600, one byte more does not
    // fit. A stranger is measured against the common budget alone, so 700 is fine although it
    // exceeds 600. With {900, 0} and 101 the sender's share has room, but 1,001 passes the budget
    // of 1,000. A budget already overrun refuses even 0 more.
    const Case cases[] = {
        {"a stranger within the budget", {0, 0}, 1'000, false, true},
        {"a stranger beyond it", {1, 0}, 1'000, false, false},
        {"a stranger is not bound by a sender's share", {0, 0}, 700, false, true},
        {"a sender within its share", {0, 0}, 600, true, true},
        {"a sender beyond its share with room in the budget", {0, 0}, 601, true, false},
        {"a sender whose other requests hold part of its share", {500, 500}, 100, true, true},
        {"...and one byte more", {500, 500}, 101, true, false},
        {"a sender within its share when others fill the budget", {900, 0}, 101, true, false},
        {"a budget already overrun", {1'200, 0}, 0, false, false},
        {"a request of the largest size", {0, 0}, SIZE_MAX, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BoxServer::fits(limits, c.held, c.more, c.trusted), c.fits);
    }
    // By default two senders can each send the largest envelope at once, and one cannot take
    // both places.
    const BoxServer::Limits standard;
    // 209,715,200 bytes of body plus 16,385 as an allowance for the head come to 209,731,585.
    const std::size_t largest = static_cast<std::size_t>(BoxHTTP::maxEnvelope) + 16'385;
    EXPECT_TRUE(BoxServer::fits(standard, {0, 0}, largest, true));
    EXPECT_TRUE(BoxServer::fits(standard, {largest, 0}, largest, true));
    // After one request of the largest size the sender has nothing left, so even a single byte
    // more is refused.
    EXPECT_FALSE(BoxServer::fits(standard, {largest, largest}, 1, true));
}

TEST(BoxServerTests, OneApprovedSendersRequestsHoldNoMoreThanItsShare) {
    BoxServer::Limits limits = testLimits();
    limits.maxBuffered = 1'000;
    limits.maxBufferedPerSender = 400;
    BoxServer::Options options = withLimits(limits);
    options.admit = admitting(approvedID);
    Running running(std::move(options));
    // 91 bytes of head and 300 of body make 391, within the share of 400. While first holds 92, a
    // second such request would bring the sender to 483: too much for its share, well inside the
    // budget of 1,000.
    const std::string head = uploadHead(300);
    RawConnection first(running.port());
    ASSERT_TRUE(first.send(head + "a"));
    ASSERT_TRUE(
        eventually([&] { return running.server->statistics().bufferedBytes == head.size() + 1; }));
    // The second would pass the shared budget, not the sender's share.
    RawConnection second(running.port());
    ASSERT_TRUE(second.send(head + "b"));
    // The newer request is refused with an answer, while first keeps its place and its bytes and
    // is completed further down.
    EXPECT_EQ(statusOf(second.receive().bytes), 503);
    // Another sender still has room.
    const std::string other = uploadHead(300, "00000000000000bb");
    // The total comes to the same 483 bytes, but only 391 of them are in this sender's name.
    EXPECT_EQ(exchange(running.port(), {other + std::string(300, 'o')}).bytes, okAnswer);
    ASSERT_TRUE(first.send(std::string(299, 'a')));
    EXPECT_EQ(first.receive().bytes, okAnswer);
    // A counter left above zero after the last request would eat into the budget of later ones.
    EXPECT_TRUE(eventually([&] { return running.server->statistics().bufferedBytes == 0; }));
}

TEST(BoxServerTests, RequestsNamingOneSenderAreBoundedAndTheIdlestGivesWay) {
    BoxServer::Options options = withLimits(testLimits());
    options.limits.maxRequestsPerSender = 2;
    options.admit = admitting(approvedID);
    Running running(std::move(options));
    const auto buffered = [&](std::size_t bytes) {
        return eventually([&] { return running.server->statistics().bufferedBytes == bytes; });
    };
    const std::size_t head = uploadHead(4).size();
    RawConnection busy(running.port()), stalled(running.port());
    ASSERT_TRUE(busy.send(uploadHead(4) + "a"));
    ASSERT_TRUE(buffered(head + 1));
    ASSERT_TRUE(stalled.send(uploadHead(4) + "a"));
    ASSERT_TRUE(buffered(2 * head + 2));
    // busy sent its first bytes before stalled did. This one byte makes stalled the idler of the
    // two, so a choice by age would drop the wrong one and fail the test.
    ASSERT_TRUE(busy.send("b"));
    ASSERT_TRUE(buffered(2 * head + 3));

    // One request over the limit of 2 for this sender, so its head puts out stalled while the
    // server still has free slots.
    RawConnection third(running.port());
    ASSERT_TRUE(third.send(uploadHead(4) + "abcd"));
    EXPECT_EQ(third.receive().bytes, okAnswer);
    expectDropped(stalled);
    ASSERT_TRUE(busy.send("cd"));
    EXPECT_EQ(busy.receive().bytes, okAnswer);
    // Another sender's requests are not counted with them.
    RawConnection other(running.port());
    ASSERT_TRUE(other.send(uploadHead(4, "00000000000000bb") + "abcd"));
    EXPECT_EQ(other.receive().bytes, okAnswer);
    EXPECT_EQ(running.server->statistics().connectionsGivenWay, 1u);
}

TEST(BoxServerTests, AnnouncedBodiesHoldNothingOfTheBudgetTheirBytesDo) {
    BoxServer::Limits limits = testLimits();
    limits.maxBuffered = 1'000;
    Running running(withLimits(limits));
    // 42 bytes of head; a whole request is 602, so one fits the budget of 1,000 and two at once do
    // not.
    const std::string head560 = "POST /v1/requests\r\nContent-Length: 560\r\n\r\n";
    const auto buffered = [&] { return running.server->statistics().bufferedBytes; };

    // 2,000 bytes cannot fit a budget of 1,000 even with nothing else held, so the refusal comes
    // from the head, with no body sent.
    const auto tooLarge =
        exchange(running.port(), {"POST /v1/requests\r\nContent-Length: 2000\r\n\r\n"});
    EXPECT_EQ(tooLarge.bytes.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
        << tooLarge.bytes;
    EXPECT_EQ(Json::parse(bodyOf(tooLarge.bytes)),
              Json({{"error", "混み合っています。しばらくしてから送ってください"}}));

    // Announced, barely begun: what it holds is what has come.
    RawConnection barely(running.port());
    ASSERT_TRUE(barely.send(head560 + "1234567"));
    ASSERT_TRUE(eventually([&] { return buffered() == head560.size() + 7; }));
    // 49 bytes are held and 602 more come to 651. Had the 560 bytes announced by barely been set
    // aside in advance, this request would have found no room.
    EXPECT_EQ(exchange(running.port(), {head560 + std::string(560, 'b')}).bytes, okAnswer);

    // Mostly sent: there is no room left for another announcement of that size...
    RawConnection mostly(running.port());
    ASSERT_TRUE(mostly.send(head560 + std::string(500, 'm')));
    ASSERT_TRUE(eventually([&] { return buffered() == 2 * head560.size() + 507; }));
    // 591 bytes are held by now, so 560 more on top of them would pass 1,000.
    EXPECT_EQ(statusOf(exchange(running.port(), {head560}).bytes), 503);
    // ...and the first one's bytes overrun the budget as they come: it is told so.
    ASSERT_TRUE(barely.send(std::string(553, 'a')));
    const auto overrun = barely.receive();
    EXPECT_EQ(statusOf(overrun.bytes), 503);
    EXPECT_TRUE(overrun.closed);
    // The overrun costs barely its place and leaves mostly alone: 60 more bytes complete its 560.
    ASSERT_TRUE(mostly.send(std::string(60, 'm')));
    EXPECT_EQ(mostly.receive().bytes, okAnswer);

    EXPECT_TRUE(eventually([&] { return buffered() == 0; }));
    // The peak must respect the budget even through the overrun, so bytes that would pass it may
    // not be taken in first and counted afterwards.
    EXPECT_LE(running.server->statistics().peakBufferedBytes, 1'000u);
    EXPECT_EQ(running.router->requests().size(), 2u);
}

TEST(BoxServerTests, RequestAnnouncingMoreThanItsAdmissionIsRefusedBeforeItsBody) {
    BoxServer::Options options = testOptions();
    // This list, its lock and admit are captured by reference below, so they must be declared
    // before running and outlive its server.
    std::vector<std::string> asked;
    std::mutex askedLock;
    const auto admit = admitting(approvedID);
    options.admit = [&](const BoxHTTP::Request& head, Date now) {
        std::lock_guard guard(askedLock);
        asked.push_back(head.method + " " + head.path);
        // The question is put with the head alone; a decision that needed the body could not be
        // made here.
        EXPECT_TRUE(head.body.empty());
        return admit(head, now);
    };
    Running running(std::move(options));

    // Refused with nothing of the body sent.
    RawConnection stranger(running.port());
    ASSERT_TRUE(stranger.send(uploadHead(100'000'000, "00000000000000bb")));
    const auto refused = stranger.receive();
    EXPECT_EQ(statusOf(refused.bytes), 401);
    EXPECT_EQ(Json::parse(bodyOf(refused.bytes)), Json({{"error", "署名を確かめられません"}}));
    // A hundred million bytes were announced and none sent, so a large peak would mean that memory
    // had been counted for the announcement.
    EXPECT_LT(running.server->statistics().peakBufferedBytes, 100'000u);

    // A stranger that sends its body anyway still gets to read the refusal.
    RawConnection pushy(running.port());
    ASSERT_TRUE(pushy.send("PUT /v1/envelopes/x\r\nContent-Length: 4000000\r\n\r\n"));
    // The result is left unchecked, since the server may stop taking the bytes part of the way.
    // What matters is that the refusal can still be read afterwards.
    pushy.send(std::string(4'000'000, 'x'));
    EXPECT_EQ(statusOf(pushy.receive().bytes), 401);

    // Within the limit the request reaches the router, whoever sends it.
    EXPECT_EQ(exchange(running.port(), {uploadHead(2) + "ok"}).bytes, okAnswer);
    EXPECT_EQ(exchange(running.port(), {"POST /v1/requests\r\nContent-Length: 2\r\n\r\nok"}).bytes,
              okAnswer);
    EXPECT_EQ(running.router->requests().size(), 2u);
    std::lock_guard guard(askedLock);
    // One question for each of the four requests, the two refused ones included, in the order they
    // were sent.
    EXPECT_EQ(asked, (std::vector<std::string>{"PUT /v1/envelopes/x", "PUT /v1/envelopes/x",
                                               "PUT /v1/envelopes/x", "POST /v1/requests"}));
}

TEST(BoxServerTests, ApprovedSendersHeadWhoseSignatureFailsIsDroppedRightAfterItsAnswer) {
    BoxServer::Options options = testOptions();
    // Three times as long as the receive below may take, so a connection closed by then was not
    // lingered over.
    options.limits.lingerTime = 30s;
    // The admission trusts the head by its sender field while the router answers 401. Together
    // they stand for a head that passed and a request whose signature did not.
    options.admit = admitting(approvedID);
    Running running(std::move(options));
    running.router->answer(BoxHTTP::Response::error(401, "署名を確かめられません"));

    RawConnection forged(running.port());
    ASSERT_TRUE(forged.send(uploadHead(4) + "abcd"));
    const auto dropped = forged.receive(10s);
    EXPECT_EQ(statusOf(dropped.bytes), 401);
    EXPECT_TRUE(dropped.closed);
    EXPECT_TRUE(eventually([&] { return running.server->statistics().openConnections == 0; }));

    // Anybody else's answer is lingered over, so that the peer reads it before the close.
    RawConnection stranger(running.port());
    ASSERT_TRUE(stranger.send("GET /v1/status\r\n\r\n"));
    EXPECT_EQ(statusOf(stranger.receive().bytes), 401);
    // Still open although the answer has been read to its end: the server is in its 30 s linger.
    EXPECT_EQ(running.server->statistics().openConnections, 1u);
}

// A sender reading large answers slowly (or asking for many at once) holds at most its share
// of them: a further request in its name is answered 503 without the router making another,
// while other senders are served, and once one answer has been taken the sender is served again.
TEST(BoxServerTests, OneSenderHoldsOnlyItsShareOfLargeAnswers) {
    Running running;
    const BoxServer::Limits limits = testLimits();
    // Larger than what the system's socket buffers take on loopback: unread, it stays in the
    // server's hands.
    BoxHTTP::Response large(200, Bytes(16 << 20, 0x5a));
    // An answer counts against its sender when it carries this header and is large. For the count,
    // the text in it need not be a real signature.
    large.headers[std::string(BoxHTTP::replyHeader)] = "signed";
    running.router->answer(large);
    const auto ask = [](const std::string& sender) {
        return "GET /v1/audio/7 HTTP/1.1\r\nX-Quillmere-Sender: " + sender + "\r\n\r\n";
    };
    const std::string reader = "0123456789abcdef", other = "fedcba9876543210";
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (std::size_t i = 0; i < limits.maxLargeAnswersPerSender; ++i) {
        slow.push_back(std::make_unique<RawConnection>(running.port()));
        ASSERT_TRUE(slow.back()->send(ask(reader)));
        // One at a time, so that each request has reached the router before the next one asks for
        // a place.
        ASSERT_TRUE(eventually([&] { return running.router->requests().size() == i + 1; }));
    }
    for (int extra = 0; extra < 2; ++extra) {
        SCOPED_TRACE(extra);
        const auto refused = exchange(running.port(), {ask(reader)});
        EXPECT_EQ(statusOf(refused.bytes), 503);
    }
    // The router's count has not moved, so the refusals came from the server before another large
    // answer was made.
    EXPECT_EQ(running.router->requests().size(), limits.maxLargeAnswersPerSender);
    const auto theOther = exchange(running.port(), {ask(other)}, false, 0ms, 60s);
    EXPECT_EQ(statusOf(theOther.bytes), 200);
    EXPECT_EQ(bodyOf(theOther.bytes).size(), large.body.size());
    // Each slow reader still gets its whole answer.
    for (auto& connection : slow) {
        const auto outcome = connection->receive(60s);
        EXPECT_EQ(statusOf(outcome.bytes), 200);
        EXPECT_EQ(bodyOf(outcome.bytes).size(), large.body.size());
    }
    // Closes the connections, so that neither an answer nor a linger is left over for the next
    // request.
    slow.clear();
    const auto again = exchange(running.port(), {ask(reader)}, false, 0ms, 60s);
    EXPECT_EQ(statusOf(again.bytes), 200);
    // Unsigned answers, and small ones, are not counted.
    running.router->answer(BoxHTTP::Response(200, Bytes(16 << 20, 0x5a)));
    std::vector<std::unique_ptr<RawConnection>> unsignedReaders;
    // One more than the share, all in the same sender's name. Without the reply header none of
    // them may be refused.
    for (std::size_t i = 0; i < limits.maxLargeAnswersPerSender + 1; ++i) {
        unsignedReaders.push_back(std::make_unique<RawConnection>(running.port()));
        ASSERT_TRUE(unsignedReaders.back()->send(ask(reader)));
    }
    for (auto& connection : unsignedReaders)
        EXPECT_EQ(statusOf(connection->receive(60s).bytes), 200);
}

// An answer whose last byte is written no longer counts against its sender, though its
// connection lingers on for the peer to read it: a sender that has read its answers whole is
// served again at once, not only when those connections close.
TEST(BoxServerTests, AFinishedLargeAnswerNoLongerCountsWhileItsConnectionLingers) {
    BoxServer::Options options = testOptions();
    // So long that no connection goes by itself during the test; a freed place can then only come
    // from the answer having been written.
    options.limits.lingerTime = 10min;
    // Read here because options is moved from on the next line.
    const std::size_t share = options.limits.maxLargeAnswersPerSender;
    Running running(std::move(options));
    BoxHTTP::Response large(200, Bytes(2 << 20, 0x5a));
    large.headers[std::string(BoxHTTP::replyHeader)] = "signed";
    running.router->answer(large);
    const std::string ask =
        "GET /v1/audio/7 HTTP/1.1\r\nX-Quillmere-Sender: 0123456789abcdef\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> readers;
    for (std::size_t i = 0; i < share; ++i) {
        SCOPED_TRACE(i);
        readers.push_back(std::make_unique<RawConnection>(running.port()));
        ASSERT_TRUE(readers.back()->send(ask));
        // Read whole; the server has ended its sending but holds the connection.
        const auto outcome = readers.back()->receive(60s);
        ASSERT_EQ(statusOf(outcome.bytes), 200);
        ASSERT_EQ(bodyOf(outcome.bytes).size(), large.body.size());
    }
    // The server has ended its sending on each and lingers, holding all of them.
    ASSERT_TRUE(eventually([&] { return running.server->statistics().openConnections == share; }));

    const auto again = exchange(running.port(), {ask}, false, 0ms, 60s);
    EXPECT_EQ(statusOf(again.bytes), 200);
    EXPECT_EQ(bodyOf(again.bytes).size(), large.body.size());
    // The last request reached the router as well, instead of being refused before it.
    EXPECT_EQ(running.router->requests().size(), share + 1);
}

// 48 reads at once of one sender's 20 MiB conversation audio, none of them read yet: the server
// holds four answers, not 48.
TEST(BoxServerTests, FortyEightReadsAtOnceOfOneSendersAudioHoldFourAnswers) {
    Running running;
    const BoxServer::Limits limits = testLimits();
    BoxHTTP::Response audio(200, Bytes(20 << 20, 0x5a));
    audio.headers[std::string(BoxHTTP::replyHeader)] = "signed";
    running.router->answer(audio);
    std::vector<std::unique_ptr<RawConnection>> readers;
    for (int i = 0; i < 48; ++i) {
        readers.push_back(std::make_unique<RawConnection>(running.port()));
        ASSERT_TRUE(readers.back()->send(
            "GET /v1/audio/7 HTTP/1.1\r\nX-Quillmere-Sender: 0123456789abcdef\r\n\r\n"));
    }
    // Every request has had its answer before any is read: the four answers made, and the
    // refusals sent and their connections closed. Read earlier, a whole answer would free its
    // place for a request the server had not reached yet.
    ASSERT_TRUE(eventually([&] {
        const auto now = running.server->statistics();
        // Refused requests do not count as handled. With four places both figures settle at 4,
        // once 44 connections have been answered and closed.
        return now.requestsHandled == limits.maxLargeAnswersPerSender &&
               now.openConnections == limits.maxLargeAnswersPerSender;
    }));
    std::size_t whole = 0, busy = 0;
    for (auto& reader : readers) {
        const auto outcome = reader->receive(60s);
        // A 200 counts when its body has the full length. An answer cut short would fall into
        // neither count and fail the sums below.
        if (statusOf(outcome.bytes) == 200 && bodyOf(outcome.bytes).size() == audio.body.size())
            ++whole;
        if (statusOf(outcome.bytes) == 503)
            ++busy;
    }
    EXPECT_EQ(whole, limits.maxLargeAnswersPerSender);
    EXPECT_EQ(busy, 48 - limits.maxLargeAnswersPerSender);
    const auto held = running.server->statistics();
    // Four answers of 20 MiB are 80 MiB; the 48 KiB on top allow 1 KiB for each of the 48
    // requests, for heads and refusals.
    EXPECT_LE(held.peakAnswerBytes,
              limits.maxLargeAnswersPerSender * audio.body.size() + 48 * 1024);
    EXPECT_EQ(held.answerBytes, 0U);
    std::cout << "[ figures  ] 48 reads at once of a 20 MiB answer: peak held "
              << static_cast<double>(held.peakAnswerBytes) / (1 << 20) << " MiB\n";
}

/// The answer files the router has sealed into `folder` and not yet let go of.
std::size_t answerFiles(const std::filesystem::path& folder) {
    std::size_t count = 0;
    // Looks at the folder itself, not below it. The comparison adds 1 for a name with the
    // service's prefix and 0 for any other, so unrelated files do not count.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().filename().string().starts_with(BoxHTTP::Service::answerPrefix);
    return count;
}

/// The value of a field of an answer's head, empty when it has none.
std::string answerField(const std::string& answer, const std::string& name) {
    // The body is cut off first, so that a line break and a field name inside it cannot be taken
    // for a header.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    // The line break in front keeps the name from matching the end of a longer one. Upper and
    // lower case must agree.
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    // The 4 covers the line break before the name and the colon and space after it.
    const auto start = at + name.size() + 4;
    // The last field has no line break behind it once the head is cut. find then gives npos, the
    // count becomes huge, and substr stops at the end of the text.
    return head.substr(start, head.find("\r\n", start) - start);
}

/// A library's server over the real router, answering audio requests of approved recorders
/// with a 20 MiB conversation sealed into files of `tmp`, with the test limits.
struct SealedAudioServer {
    // The first member, so it is destroyed last: the server and the service go before the folder
    // that holds their files.
    testing::TempDir dir;
    const Identity library = Identity::make("本体");
    // Filled in the constructor and left alone afterwards. Reader keeps pointers into this vector,
    // which adding to it could break.
    std::vector<Identity> recorders;
    Bytes audio = Bytes(20 << 20);
    EnvelopeMeta meta;
    std::unique_ptr<BoxHTTP::Service> service;
    // Declared after the service it is built on, so that it is destroyed first.
    std::unique_ptr<BoxServer> server;
    static constexpr const char* path = "/v1/audio/7";

    explicit SealedAudioServer(std::size_t recorderCount) {
        for (std::size_t i = 0; i < recorderCount; ++i)
            recorders.push_back(Identity::make("録音機 " + std::to_string(i)));
        const std::filesystem::path audioFile = dir / "talk.m4a";
        // The value steps by 7 and moves on by one with each block of 4,096 bytes (byte 0 is 0,
        // byte 4,096 is 1), so neighbouring blocks differ and swapping them would show.
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        // A temporary stream, so the file is written out and closed at the end of this statement,
        // before a request can ask for it.
        std::ofstream(audioFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.data()),
                   static_cast<std::streamsize>(audio.size()));
        // Filled in before the audio function below takes its copy; a later change would not reach
        // the answers.
        meta.kind = EnvelopeMeta::Kind::audio;
        meta.name = "7";
        meta.ext = "m4a";
        BoxHTTP::Remote remote;
        remote.access = [](const std::string&) { return BoxHTTP::Access{true, true, false}; };
        remote.audio = [audioFile, m = meta](const std::string&, std::int64_t) {
            return BoxHTTP::AudioReply::ok(audioFile, m);
        };
        // The card lookup holds this, so the struct must stay where it was built for as long as
        // the service lives. An id that matches no recorder gives nullopt, which makes the sender
        // a stranger.
        service = std::make_unique<BoxHTTP::Service>(
            Box(dir / "box"), library,
            [this](const std::string& id) -> std::optional<Card> {
                for (const auto& recorder : recorders)
                    if (recorder.id == id)
                        return recorder.card();
                return std::nullopt;
            },
            [] { return BoxHTTP::Routes{}; }, remote);
        // Set, and the folder made, before the server starts, so that the first answer already
        // finds a place to be sealed into.
        service->answerFolder = dir / "tmp";
        std::filesystem::create_directories(service->answerFolder);
        // The readers are read one after another while the rest wait with their answers begun:
        // on a busy machine the last of them waits for minutes, which the usual 30 s for a
        // peer's pause in taking its answer would cut short.
        auto options = testOptions();
        options.limits.progressTime = 15min;
        server = std::make_unique<BoxServer>(*service, 0, options);
        server->start(false);
    }

    /// A recorder's signed audio request on a connection of its own, sent whole.
    struct Reader {
        const Identity* recorder;
        // The signature sent with the request. checkReply needs it to tie the reply to this
        // request and not to another of the same recorder.
        std::string auth;
        std::unique_ptr<RawConnection> connection;
    };
    Reader ask(const Identity& recorder) const {
        // Two sets of fields go into one head: the signature over the request with its empty body,
        // and the one over the head with its length of 0. The second is made with the
        // X-Quillmere-Time of the first, since the head carries a single time that both must agree
        // with.
        auto fields =
            BoxHTTP::signedHeaders(recorder, library.card(), "GET", path, {}, Date::now());
        fields.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(recorder, library.card()), "GET", path,
                                         fields.at("X-Quillmere-Time"), 0));
        std::string head = std::string("GET ") + path + " HTTP/1.1\r\nContent-Length: 0\r\n";
        for (const auto& [name, value] : fields)
            head += name + ": " + value + "\r\n";
        Reader reader{&recorder, fields.at("X-Quillmere-Auth"),
                      std::make_unique<RawConnection>(server->boundPort())};
        EXPECT_TRUE(reader.connection->send(head + "\r\n"));
        return reader;
    }
};

// 48 unread reads at once of a 20 MiB conversation's audio (four for each of twelve recorders,
// each its share), through the real router: each answer is sealed into a file of its own and
// the server holds only the piece being written of each. What arrives is the signed envelope a
// recorder opens, and a connection dropped in the middle of its answer leaves no file behind.
TEST(BoxServerTests, AudioAnswersAreSentFromTheirFilesPieceByPiece) {
    SealedAudioServer sealed(12);
    const auto& recorders = sealed.recorders;
    const Identity& library = sealed.library;
    const Bytes& audio = sealed.audio;
    const EnvelopeMeta& meta = sealed.meta;
    const BoxHTTP::Service& service = *sealed.service;
    BoxServer& server = *sealed.server;
    std::vector<SealedAudioServer::Reader> readers;
    const std::size_t share = testLimits().maxLargeAnswersPerSender;
    // i % 12 deals the requests out in turn, four to each recorder. With more than a sender's
    // share some would be refused, and the count of 48 below would not be reached.
    for (std::size_t i = 0; i < 48; ++i)
        readers.push_back(sealed.ask(recorders[i % recorders.size()]));
    ASSERT_LE(48 / recorders.size(), share);
    // A long limit, since reaching the count means sealing 20 MiB 48 times.
    ASSERT_TRUE(eventually([&] { return server.statistics().requestsHandled == 48; }, 120s));
    EXPECT_EQ(answerFiles(service.answerFolder), 48u);
    // A few pieces for each answer, where whole answers would be 48 times 20 MiB.
    const std::size_t pieces = 48 * (512 * 1024);
    EXPECT_LE(server.statistics().answerBytes, pieces);

    // Four readers go without reading: their files go with their connections.
    readers.erase(readers.begin(), readers.begin() + 4);
    EXPECT_TRUE(eventually([&] { return answerFiles(service.answerFolder) == 44; }));

    for (auto& reader : readers) {
        const auto outcome = reader.connection->receive(120s);
        ASSERT_EQ(statusOf(outcome.bytes), 200);
        const std::string body = bodyOf(outcome.bytes);
        const Bytes envelope(body.begin(), body.end());
        EXPECT_EQ(answerField(outcome.bytes, "Content-Length"), std::to_string(envelope.size()));
        const Card libraryCard = library.card();
        // Checks the reply's signature over the bytes as received, then opens the envelope with
        // the recorder's own identity, as a recorder would. A piece lost or repeated between file
        // and socket would fail here before the payload is compared.
        EXPECT_TRUE(BoxHTTP::checkReply(BoxHTTP::pairKey(*reader.recorder, libraryCard),
                                        reader.auth, 200, envelope,
                                        answerField(outcome.bytes, "X-Quillmere-Reply")));
        const auto opened = Envelope::open(envelope, *reader.recorder, libraryCard);
        EXPECT_EQ(opened.meta, meta);
        // EXPECT_TRUE with ==, because EXPECT_EQ would try to print the contents of both 20 MiB
        // buffers on failure.
        EXPECT_TRUE(opened.payload == audio);
        // As long as the envelope sealed whole in memory.
        EXPECT_EQ(envelope.size(), Envelope::seal(audio, meta, library, libraryCard).size());
    }
    const auto held = server.statistics();
    EXPECT_LE(held.peakAnswerBytes, pieces);
    // The server lets go of the last bytes and files on its own side, perhaps a little after the
    // peer has read them, so this is waited for.
    EXPECT_TRUE(eventually([&] {
        return server.statistics().answerBytes == 0 && answerFiles(service.answerFolder) == 0;
    }));
    std::cout << "[ figures  ] 48 reads at once of a 20 MiB conversation's audio: peak held "
              << static_cast<double>(held.peakAnswerBytes) / (1 << 20) << " MiB\n";
}

// One recorder asking for the audio twice its share at once, reading none of it yet: its share
// of answers is written and every further request is refused 503 before the router makes it.
// None of the answers being written is cut to make room for the same recorder's later request.
TEST(BoxServerTests, RequestsBeyondASendersShareOfAudioAreRefusedWithoutCuttingItsAnswers) {
    SealedAudioServer sealed(1);
    const Identity& recorder = sealed.recorders.at(0);
    const std::size_t share = testLimits().maxLargeAnswersPerSender;
    std::vector<SealedAudioServer::Reader> readers;
    for (std::size_t i = 0; i < 2 * share; ++i)
        readers.push_back(sealed.ask(recorder));
    // Every request has had its answer before any is read: a whole answer read earlier would
    // free its place for a request the server had not reached yet.
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = sealed.server->statistics();
            // Accepted includes the refused connections, open only those whose answers are still
            // being written: with a share of 4 the figures are 8 and 4.
            return now.connectionsAccepted == 2 * share && now.openConnections == share;
        },
        120s));
    // The refused requests are missing from this count, so no audio was sealed for them.
    EXPECT_EQ(sealed.server->statistics().requestsHandled, share);
    EXPECT_EQ(sealed.server->statistics().connectionsGivenWay, 0u);

    std::size_t whole = 0, busy = 0;
    for (auto& reader : readers) {
        const auto outcome = reader.connection->receive(120s);
        const std::string body = bodyOf(outcome.bytes);
        if (statusOf(outcome.bytes) == 503) {
            ++busy;
            continue;
        }
        EXPECT_EQ(statusOf(outcome.bytes), 200);
        EXPECT_EQ(answerField(outcome.bytes, "Content-Length"), std::to_string(body.size()));
        const Bytes envelope(body.begin(), body.end());
        const Card libraryCard = sealed.library.card();
        // An answer is whole once its signature holds, it opens for the recorder and the audio
        // inside equals the original. One that had been cut would leave the count below the share.
        if (BoxHTTP::checkReply(BoxHTTP::pairKey(recorder, libraryCard), reader.auth, 200, envelope,
                                answerField(outcome.bytes, "X-Quillmere-Reply")) &&
            Envelope::open(envelope, recorder, libraryCard).payload == sealed.audio)
            ++whole;
    }
    EXPECT_EQ(whole, share);
    EXPECT_EQ(busy, share);
}

// A recorder reading its share of audio at once, none of it taken yet, still sends: its
// uploads, its status and its commands reach the router, while a further read of audio waits
// for a place.
TEST(BoxServerTests, ARecordersOwnAudioReadsNeverHoldBackItsUploads) {
    SealedAudioServer sealed(1);
    const Identity& recorder = sealed.recorders.at(0);
    const Card libraryCard = sealed.library.card();
    const std::size_t share = testLimits().maxLargeAnswersPerSender;
    std::vector<SealedAudioServer::Reader> readers;
    for (std::size_t i = 0; i < share; ++i)
        readers.push_back(sealed.ask(recorder));
    // The whole share must be in use before the next requests come, or the further read of audio
    // would find a free place and be answered 200.
    ASSERT_TRUE(eventually(
        [&] { return sealed.server->statistics().requestsHandled == share; }, 120s));

    /// One signed request of the recorder's, sent whole, and the status of its answer.
    const auto send = [&](const std::string& method, const std::string& path, const Bytes& body) {
        auto fields = BoxHTTP::signedHeaders(recorder, libraryCard, method, path, body, Date::now());
        // The head's signature takes the body's length, not its bytes, so the server can check it
        // before any of the body has come.
        fields.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(recorder, libraryCard), method, path,
                                         fields.at("X-Quillmere-Time"), body.size()));
        std::string head = method + " " + path +
                           " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        for (const auto& [name, value] : fields)
            head += name + ": " + value + "\r\n";
        RawConnection connection(sealed.server->boundPort());
        EXPECT_TRUE(connection.send(head + "\r\n"));
        if (!body.empty()) {
            EXPECT_TRUE(connection.send(std::string(body.begin(), body.end())));
        }
        return statusOf(connection.receive(60s).bytes);
    };
    EnvelopeMeta chunk;
    chunk.kind = EnvelopeMeta::Kind::chunk;
    chunk.seq = 1;
    // A real envelope from the recorder to the library, so that the router can store it and answer
    // 201 where plain filler would get 400.
    const Bytes envelope = Envelope::seal(Bytes(64 * 1024, 0x11), chunk, recorder, libraryCard);
    struct Case {
        const char* what;
        std::string method, path;
        Bytes body;
        int status;
    };
    const Case cases[] = {
        {"an upload", "PUT", "/v1/envelopes/00000000-0000-0000-0000-000000000001", envelope, 201},
        {"the status", "GET", "/v1/status", {}, 200},
        {"a read of the mirror's list", "GET", "/v1/mirror", {}, 200},
        {"one more read of audio", "GET", SealedAudioServer::path, {}, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(c.method, c.path, c.body), c.status);
    }
    // The 201 is borne out by the store: exactly one envelope file lies in the recorder's inbox.
    EXPECT_EQ(Box::files(sealed.service->box.inbox(sealed.library.id, recorder.id), "qmenv").size(),
              1u);
    // The reads in the middle of their answers were not cut for any of it.
    for (auto& reader : readers)
        EXPECT_EQ(statusOf(reader.connection->receive(120s).bytes), 200);
}

TEST(BoxServerTests, TheRoutersRoutesTakeOnlyTheBodiesTheyNeed) {
    testing::TempDir dir;
    const Identity library = Identity::make("本体");
    const Identity recorder = Identity::make("録音機");
    const Identity stranger = Identity::make("よその機器");
    BoxHTTP::Service service(
        Box(dir / "box"), library,
        [&](const std::string& id) -> std::optional<Card> {
            // A lookup that throws must end as a refusal like that of an unknown sender: the case
            // naming this id expects 401, not a broken connection.
            if (id == "ffffffffffffffff")
                throw std::runtime_error("store cannot be read");
            if (id == recorder.id)
                return recorder.card();
            return std::nullopt;
        },
        [] { return BoxHTTP::Routes{}; });
    BoxServer server(service, 0, testOptions());
    server.start(false);

    const std::string upload = "/v1/envelopes/00000000-0000-0000-0000-000000000000";
    struct Case {
        std::string name;
        std::string method, path;
        const Identity* signer;  // nullptr: unsigned
        std::size_t length;      // announced
        bool sendBody;
        int status;
        std::string error;
        std::map<std::string, std::string> changed{};  // header fields replaced after signing
    };
    // Put into the head after signing, so the time is not only ahead but also no longer the one
    // the signatures were made with.
    const std::string time301 =
        std::to_string(static_cast<long long>(Date::now().secondsSince1970) + 301);
    const std::string shortAuth = "AAAA";
    // The first group announces a body and sends none, so its answers can rest on the head alone.
    // Pairing and the recorder's commands are tried on both sides of their limits: 16,385 and
    // 65,537 bytes are refused, 16,384 and 65,536 let in. The second group sends its bodies whole,
    // and its 400 and 403 are the router's own verdicts on what they contain.
    const Case cases[] = {
        // Refused from the head alone.
        {"pairing card over 16 KiB", "POST", "/v1/requests", nullptr, 16'385, false, 400,
         "名刺が読めません"},
        {"hello with a large body", "GET", "/v1/hello", nullptr, 16'385, false, 413,
         "大きすぎます"},
        {"outside the protocol", "POST", "/v2/x", nullptr, 16'385, false, 413, "大きすぎます"},
        {"unsigned upload of the largest size", "PUT", upload, nullptr, 209'715'200, false, 401,
         "署名を確かめられません"},
        {"upload signed by an unknown device", "PUT", upload, &stranger, 50'000'000, false, 401,
         "署名を確かめられません"},
        {"upload signed 301 s ahead",
         "PUT",
         upload,
         &recorder,
         50'000'000,
         false,
         401,
         "署名を確かめられません",
         {{"X-Quillmere-Time", time301}}},
        {"upload with a signature too short",
         "PUT",
         upload,
         &recorder,
         50'000'000,
         false,
         401,
         "署名を確かめられません",
         {{"X-Quillmere-Auth", shortAuth}}},
        {"upload naming a sender the store cannot read",
         "PUT",
         upload,
         &recorder,
         50'000'000,
         false,
         401,
         "署名を確かめられません",
         {{"X-Quillmere-Sender", "ffffffffffffffff"}}},
        {"command from a stranger over 16 KiB", "POST", "/v1/commands", &stranger, 20'000, false,
         401, "署名を確かめられません"},
        {"command from the recorder over 64 KiB", "POST", "/v1/commands", &recorder, 65'537, false,
         413, "大きすぎます"},
        {"status with a large body", "GET", "/v1/status", &recorder, 16'385, false, 413,
         "大きすぎます"},
        // Let in, and answered by the router once the body is there.
        {"pairing card of 16 KiB", "POST", "/v1/requests", nullptr, 16'384, true, 400,
         "名刺が読めません"},
        {"command from the recorder of 64 KiB", "POST", "/v1/commands", &recorder, 65'536, true,
         403, "この機器には手を入れる許可がありません"},
        {"upload from the recorder of 1 MiB", "PUT", upload, &recorder, 1 << 20, true, 400,
         "宛先の違う封筒です"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signed over the body only when it is sent: the refusals come before it is looked at.
        const std::string body(c.sendBody ? c.length : 0, 'x');
        std::string head = c.method + " " + c.path +
                           " HTTP/1.1\r\nContent-Length: " + std::to_string(c.length) + "\r\n";
        if (c.signer) {
            auto fields = BoxHTTP::signedHeaders(*c.signer, library.card(), c.method, c.path,
                                                 viewOf(body), Date::now());
            // Signed for the announced length even when no body follows, so that a refusal is
            // about the size or the sender and not about a length that fails to match.
            fields.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(*c.signer, library.card()), c.method,
                                             c.path, fields.at("X-Quillmere-Time"), c.length));
            // Replaced last, so these fields go out changed while the signatures still cover the
            // old ones.
            for (const auto& [name, value] : c.changed)
                fields[name] = value;
            for (const auto& [name, value] : fields)
                head += name + ": " + value + "\r\n";
        }
        RawConnection connection(server.boundPort());
        ASSERT_TRUE(connection.send(head + "\r\n"));
        if (c.sendBody)
            connection.send(body);
        const auto answer = connection.receive(20s);
        EXPECT_EQ(statusOf(answer.bytes), c.status);
        EXPECT_EQ(Json::parse(bodyOf(answer.bytes)).value("error", ""), c.error);
        // The peak runs over the cases so far. The largest body sent is 1 MiB, so reaching 2 MiB
        // would mean that bytes merely announced had been counted.
        EXPECT_LT(server.statistics().peakBufferedBytes, 2u << 20);
    }
}

TEST(BoxServerTests, ForgedSignatureOnAnApprovedSendersUploadIsRefusedAndDroppedAtOnce) {
    testing::TempDir dir;
    const Identity library = Identity::make("本体");
    const Identity recorder = Identity::make("録音機");
    BoxHTTP::Service service(
        Box(dir / "box"), library,
        [&](const std::string& id) -> std::optional<Card> {
            return id == recorder.id ? std::optional<Card>(recorder.card()) : std::nullopt;
        },
        [] { return BoxHTTP::Routes{}; });
    BoxServer::Options options = testOptions();
    // Well beyond the receive below, which gives up after 10 s: a close seen there shows that the
    // server did not linger.
    options.limits.lingerTime = 30s;
    BoxServer server(service, 0, options);
    server.start(false);

    const std::string path = "/v1/envelopes/00000000-0000-0000-0000-000000000000";
    const std::string body(1 << 20, 'x');
    auto fields =
        BoxHTTP::signedHeaders(recorder, library.card(), "PUT", path, viewOf(body), Date::now());
    // The head is the recorder's own, so the body is taken; its signature is not.
    fields.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(recorder, library.card()), "PUT", path,
                                     fields.at("X-Quillmere-Time"), body.size()));
    fields["X-Quillmere-Auth"] = std::string(43, 'A') + "=";  // 32 bytes, not the signature
    std::string head =
        "PUT " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : fields)
        head += name + ": " + value + "\r\n";
    RawConnection connection(server.boundPort());
    ASSERT_TRUE(connection.send(head + "\r\n"));
    ASSERT_TRUE(connection.send(body));
    const auto answer = connection.receive(10s);
    EXPECT_EQ(statusOf(answer.bytes), 401);
    EXPECT_TRUE(answer.closed);
    // The 1 MiB taken in on the strength of the head must be given back together with the
    // connection.
    EXPECT_TRUE(eventually([&] {
        const auto stats = server.statistics();
        return stats.openConnections == 0 && stats.bufferedBytes == 0;
    }));
    EXPECT_TRUE(Box::files(service.box.inbox(library.id, recorder.id), "qmenv").empty());
}

TEST(BoxServerTests, ReplayedHeadOfTheRecorderIsRefusedBeforeItsBody) {
    testing::TempDir dir;
    const Identity library = Identity::make("本体");
    const Identity recorder = Identity::make("録音機");
    BoxHTTP::Service service(
        Box(dir / "box"), library,
        [&](const std::string& id) -> std::optional<Card> {
            return id == recorder.id ? std::optional<Card>(recorder.card()) : std::nullopt;
        },
        [] { return BoxHTTP::Routes{}; });
    BoxServer server(service, 0, testOptions());
    server.start(false);

    // An upload as the recorder sends it, seen on the way by somebody else.
    const std::string path = "/v1/envelopes/00000000-0000-0000-0000-000000000000.qmenv";
    const std::string body(100'000, 'x');
    auto fields =
        BoxHTTP::signedHeaders(recorder, library.card(), "PUT", path, viewOf(body), Date::now());
    fields.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(recorder, library.card()), "PUT", path,
                                     fields.at("X-Quillmere-Time"), body.size()));
    // The head is kept as one string, so that the replay sends the very same bytes, with the same
    // signatures and time.
    std::string head =
        "PUT " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : fields)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    // The library takes the body on the first head (and the router reads it: not an envelope).
    RawConnection honest(server.boundPort());
    ASSERT_TRUE(honest.send(head));
    ASSERT_TRUE(honest.send(body));
    // The request ends in 400, yet its head is used up: for a replay it matters that the head was
    // accepted once, not how the request turned out.
    EXPECT_EQ(statusOf(honest.receive().bytes), 400);
    // The same head again is answered before a byte of its body, on this server or the next.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // A second server over the same service. Its refusal in round 1 shows that used heads are
        // remembered in what the two share, so starting another server does not make them good
        // again.
        BoxServer next(service, 0, testOptions());
        next.start(false);
        RawConnection replay(round == 0 ? server.boundPort() : next.boundPort());
        ASSERT_TRUE(replay.send(head));
        const auto refused = replay.receive();
        EXPECT_EQ(statusOf(refused.bytes), 401);
        EXPECT_EQ(Json::parse(bodyOf(refused.bytes)).value("error", ""), "署名を確かめられません");
        EXPECT_LT(next.statistics().peakBufferedBytes, 16'384u);
    }
    // Room for one body of 100,000 bytes with its head, but not for two at a time.
    EXPECT_LT(server.statistics().peakBufferedBytes, 200'000u);
}

// MARK: - State and lifecycle

TEST(BoxServerTests, StateTextsFollowTheListener) {
    Running running;
    const std::uint16_t port = running.port();
    ASSERT_NE(port, 0);
    // port() stays what was asked for, here 0, while boundPort() gives what the system chose.
    EXPECT_EQ(running.server->port(), 0);
    EXPECT_EQ(running.server->state(), BoxServer::readyText(port));
    EXPECT_EQ(running.seen(), std::vector<std::string>{BoxServer::readyText(port)});

    // A second server cannot take the same port: it says so and does not throw.
    std::vector<std::string> other;
    BoxServer busy([](const BoxHTTP::Request&, Date) { return BoxHTTP::Response(); },
                   Identity::make("別").card(), port, {});
    busy.start(false, [&](const std::string& text) { other.push_back(text); });
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0], "待ち受けできません: ポート " + std::to_string(port) +
                            " 番はほかのプログラムが使っています");
    EXPECT_FALSE(BoxServer::listens(other[0]));
    EXPECT_TRUE(BoxServer::listens(running.server->state()));
    EXPECT_EQ(busy.state(), other[0]);
    // A server that could not listen has no bound port, and it can still be stopped like one that
    // did.
    EXPECT_EQ(busy.boundPort(), 0);
    busy.stop();
    EXPECT_EQ(busy.state(), "止まっています");

    running.server->stop();
    EXPECT_EQ(running.server->state(), "止まっています");
    EXPECT_EQ(running.seen(),
              (std::vector<std::string>{BoxServer::readyText(port), "止まっています"}));
    EXPECT_EQ(running.server->boundPort(), 0);
    EXPECT_FALSE(RawConnection(port).connected());
    running.server->stop();  // nothing more happens
    EXPECT_EQ(running.seen().size(), 2u);
}

TEST(BoxServerTests, ListenerWaitsWhileTheProcessHasNoFileDescriptorsLeft) {
    Running running;
    const std::uint16_t port = running.port();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill every descriptor but one under a lowered limit: the one left is the client's, so the
    // server's accept finds none.
    std::vector<int> fillers;
    rlimit lowered = saved;
    // The limit applies to descriptor numbers, and dup gives the lowest free one. If that is 9,
    // the limit becomes 25, and the free numbers from 9 to 24 are quickly filled. Descriptors
    // already open above the limit stay usable.
    lowered.rlim_cur = static_cast<rlim_t>(::dup(0) + 16);
    ::close(static_cast<int>(lowered.rlim_cur) - 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Opens files until no number is left below the limit; open then fails and ends the loop.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    // Connecting works although the server cannot accept: the kernel completes the handshake and
    // queues the connection on the listening socket, where it waits for a free descriptor.
    auto client = std::make_unique<RawConnection>(port);
    // This result and the next are kept and checked further down. A failing ASSERT here would
    // return with the descriptors used up and the limit still lowered, and the tests that follow
    // in this process would suffer.
    const bool connected = client->connected();
    const bool waited = eventually(
        [&] {
            const auto seen = running.seen();
            return !seen.empty() &&
                   quillmere::testing::lastItem(seen).rfind("待っています: ", 0) == 0;
        },
        3s);
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(waited) << ::testing::PrintToString(running.seen());
    // Descriptors free again: the listener is ready again and the waiting peer is served.
    EXPECT_TRUE(eventually([&] {
        return quillmere::testing::lastItem(running.seen()) == BoxServer::readyText(port);
    }));
    ASSERT_TRUE(client->send("GET /v1/hello\r\n\r\n"));
    EXPECT_EQ(client->receive().bytes, okAnswer);
}

TEST(BoxServerTests, NewServerStartsStoppedAndStartsOnce) {
    BoxServer server([](const BoxHTTP::Request&, Date) { return BoxHTTP::Response(); },
                     Identity::make("本体").card(), 0, {});
    EXPECT_EQ(server.state(), "止まっています");
    EXPECT_EQ(server.boundPort(), 0);
    server.start(false);
    const auto port = server.boundPort();
    int calls = 0;
    // The server is already running, so the second call changes nothing, and its callback is not
    // even told the current state.
    server.start(false, [&](const std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(server.boundPort(), port);
}

TEST(BoxServerTests, StopLetsOpenConnectionsFinish) {
    Running running;
    RawConnection connection(running.port());
    ASSERT_TRUE(connection.send("POST /v1/requests\r\nContent-Length: 4\r\n\r\nbo"));
    // Makes sure the server has taken the connection in and read from it. One still waiting to be
    // accepted would go down with the listener.
    ASSERT_TRUE(eventually([&] { return running.server->statistics().bufferedBytes > 0; }));
    running.server->stop();
    ASSERT_TRUE(connection.send("dy"));
    EXPECT_EQ(connection.receive().bytes, okAnswer);
}

TEST(BoxServerTests, ReleasedServerEndsItsConnections) {
    auto running = std::make_unique<Running>();
    RawConnection connection(running->port());
    ASSERT_TRUE(connection.send("POST /v1/requests\r\nContent-Length: 4\r\n\r\nbo"));
    ASSERT_TRUE(eventually([&] { return running->server->statistics().bufferedBytes > 0; }));
    // Destroys the server with a request half read. Unlike stop(), this ends the connection, and
    // the peer sees a close without an answer.
    running.reset();
    const auto outcome = connection.receive(5s);
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.bytes, "");
}

// MARK: - Bonjour

TEST(BoxServerTests, AdvertisesTheLibrarysCardWithItsTXTRecord) {
    struct Case {
        std::optional<std::string> localName;
        std::string host;
    };
    // With a local name the host is that name followed by .local; without one it is the machine's
    // host name as it stands.
    const Case cases[] = {{"studio", "studio.local"}, {std::nullopt, [] {
                                                           char name[256] = {};
                                                           // One byte less than the zero-filled array, so the
                                                           // name stays terminated even if it has to be cut.
                                                           gethostname(name, sizeof name - 1);
                                                           return std::string(name);
                                                       }()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto fake = std::make_shared<testing::FakeBonjourAdvertiser>(c.localName);
        BoxServer::Options options = testOptions();
        // Shared with the server through the options, so that the test can ask it afterwards what
        // was published and withdrawn.
        options.advertiser = fake;
        Running running(std::move(options), true);
        const auto published = fake->current();
        ASSERT_TRUE(published);
        EXPECT_EQ(published->name, "書斎の Mac");
        EXPECT_EQ(published->type, "_quillmere._tcp");
        EXPECT_EQ(published->port, running.port());
        // A vector of pairs, so the order of the entries is checked along with their values.
        EXPECT_EQ(published->txt, (std::vector<std::pair<std::string, std::string>>{
                                      {"id", running.library.id},
                                      {"host", c.host},
                                      {"port", std::to_string(running.port())},
                                      {"v", "v1"}}));
        running.server->stop();
        // The withdrawal belongs to stop() and has happened by the time it returns; it is not left
        // to the server's destruction.
        EXPECT_FALSE(fake->current());
        EXPECT_EQ(fake->withdrawals(), 1);
    }
}

TEST(BoxServerTests, WithoutAdvertisingNothingIsPublished) {
    auto fake = std::make_shared<testing::FakeBonjourAdvertiser>();
    BoxServer::Options options = testOptions();
    options.advertiser = fake;
    Running running(std::move(options), false);
    // Handing over an advertiser is not enough: whether anything is published depends on the flag
    // given to start(), and the server answers requests either way.
    EXPECT_TRUE(fake->published().empty());
    EXPECT_EQ(exchange(running.port(), {"GET /v1/hello\r\n\r\n"}).bytes, okAnswer);
}

}  // namespace
}  // namespace quillmere
