#include <atomic>
#include <chrono>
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
#include "QuillmereTransfer/Identity.hpp"
#include "Support/TempDir.hpp"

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
    BoxHTTP::Response operator()(const BoxHTTP::Request& request, Date) {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
        if (answer_)
            return *answer_;
        return BoxHTTP::Response(200, bytesOf("ok"), "text/plain");
    }
    void answer(BoxHTTP::Response response) {
        std::lock_guard guard(lock_);
        answer_ = std::move(response);
    }
    std::vector<BoxHTTP::Request> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    mutable std::mutex lock_;
    std::vector<BoxHTTP::Request> requests_;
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
    options.limits = testLimits();
    return options;
}

/// A started server on a port of the system's choice over a stand-in router.
struct Running {
    std::shared_ptr<StandInRouter> router = std::make_shared<StandInRouter>();
    Identity library = Identity::make("書斎の Mac");
    std::vector<std::string> states;
    std::mutex statesLock;
    std::unique_ptr<BoxServer> server;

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
    EXPECT_TRUE(connection.connected());
    for (const auto& piece : pieces) {
        connection.send(piece);
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    if (finish)
        connection.finishSending();
    return connection.receive(limit);
}

std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> pieces;
    for (char c : text)
        pieces.emplace_back(1, c);
    return pieces;
}

/// Waits (bounded) until the condition holds.
template <class F> bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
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
    const auto split = exchange(running.port(), bytewise(request), false, 1ms);
    EXPECT_EQ(whole.bytes, okAnswer);
    EXPECT_EQ(split.bytes, okAnswer);
    EXPECT_TRUE(whole.closed);
    EXPECT_TRUE(split.closed);
    const auto requests = running.router->requests();
    ASSERT_EQ(requests.size(), 2u);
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
    const std::string pad(16'384 - std::string("GET /v1/hello HTTP/1.1\r\nX: ").size(), 'a');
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
         413,
         R"({"error":"大きすぎます"})",
         std::nullopt},
        {"letters as the length: empty body",
         {"POST /v1/requests\r\nContent-Length: ten\r\n\r\nbody"},
         false,
         200,
         "",
         ""},
        {"plus sign",
         {"POST /v1/requests\r\nContent-Length: +4\r\n\r\nbody"},
         false,
         200,
         "",
         "body"},
        {"all capitals, spaces and tabs",
         {"POST /v1/requests\r\n\tCONTENT-LENGTH : \t4 \r\n\r\nbody"},
         false,
         200,
         "",
         "body"},
        {"the later length counts",
         {"POST /v1/requests\r\nContent-Length: 1\r\nContent-Length: 3\r\n\r\nbody"},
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Running running;
        const auto outcome = exchange(running.port(), c.pieces, c.finish);
        EXPECT_TRUE(outcome.closed);
        EXPECT_EQ(statusOf(outcome.bytes), c.status);
        if (c.status == 0) {
            EXPECT_EQ(outcome.bytes, "");
        }
        if (!c.errorBody.empty()) {
            EXPECT_EQ(Json::parse(bodyOf(outcome.bytes)), Json::parse(c.errorBody));
            EXPECT_NE(outcome.bytes.find("Content-Type: application/json; charset=utf-8\r\n"),
                      std::string::npos);
        }
        const auto requests = running.router->requests();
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
    ASSERT_TRUE(connection.send(start + std::string(16'384 - start.size(), 'a')));
    const auto waiting = connection.receive(500ms);
    EXPECT_FALSE(waiting.closed);
    EXPECT_EQ(waiting.bytes, "");
    ASSERT_TRUE(connection.send("a"));
    const auto answer = connection.receive();
    EXPECT_EQ(statusOf(answer.bytes), 431);
    EXPECT_TRUE(answer.closed);
}

TEST(BoxServerTests, LargestBodyArrivesWhole) {
    constexpr std::size_t size = 209'715'200;
    std::atomic<bool> whole{false};
    auto router = [&](const BoxHTTP::Request& request, Date) {
        bool same = request.body.size() == size;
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
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i % 256);
    for (std::size_t sent = 0; sent < size; sent += chunk.size())
        ASSERT_TRUE(connection.send(chunk));
    const auto answer = connection.receive(60s);
    EXPECT_EQ(statusOf(answer.bytes), 201);
    EXPECT_TRUE(whole);
    EXPECT_EQ(server.statistics().bufferedBytes, 0u);
}

TEST(BoxServerTests, AnswerHeadAndBodyAsTheRouterGaveThem) {
    Running running;
    BoxHTTP::Response answer = BoxHTTP::Response::json(418, Json{{"a", 1}});
    answer.headers["X-Quillmere-Reply"] = "cmVwbHk=";
    running.router->answer(answer);
    const auto outcome = exchange(running.port(), {"GET /v1/status HTTP/1.1\r\n\r\n"});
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
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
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
    const auto trickled =
        exchange(running.port(), bytewise("GET /v1/hello HTTP/1.1\r\nHost: a-rather-long-name"),
                 false, 30ms, 5s);
    EXPECT_TRUE(trickled.closed);
    EXPECT_EQ(trickled.bytes, "");
    EXPECT_TRUE(running.router->requests().empty());
    EXPECT_EQ(running.server->statistics().openConnections, 0u);
}

TEST(BoxServerTests, BodyMustKeepArriving) {
    BoxServer::Limits limits = testLimits();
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
    const auto slow = exchange(running.port(), pieces, false, 150ms);
    EXPECT_EQ(slow.bytes, okAnswer);
    ASSERT_EQ(running.router->requests().size(), 1u);
    EXPECT_EQ(textOf(running.router->requests()[0].body), "slowly");
}

TEST(BoxServerTests, ConnectionsBeyondTheCapAreClosedAtOnce) {
    BoxServer::Limits limits = testLimits();
    limits.maxConnections = 2;
    Running running(withLimits(limits));
    auto first = std::make_unique<RawConnection>(running.port());
    RawConnection second(running.port());
    ASSERT_TRUE(eventually([&] { return running.server->statistics().openConnections == 2; }));
    const auto refused = exchange(running.port(), {"GET /v1/hello\r\n\r\n"}, false, 0ms, 5s);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.bytes, "");

    first.reset();  // a place becomes free once the server sees the close
    ASSERT_TRUE(eventually([&] { return running.server->statistics().openConnections == 1; }));
    EXPECT_EQ(exchange(running.port(), {"GET /v1/hello\r\n\r\n"}).bytes, okAnswer);
}

TEST(BoxServerTests, RequestsThatDoNotFitTheBufferBudgetAreTurnedAway) {
    BoxServer::Limits limits = testLimits();
    limits.maxBuffered = 1'000;
    Running running(withLimits(limits));
    const std::string head600 = "POST /v1/requests\r\nContent-Length: 560\r\n\r\n";
    const auto tooLarge =
        exchange(running.port(), {"POST /v1/requests\r\nContent-Length: 2000\r\n\r\n"});
    EXPECT_EQ(statusOf(tooLarge.bytes), 503);

    RawConnection holding(running.port());
    ASSERT_TRUE(holding.send(head600 + "partial"));
    ASSERT_TRUE(eventually([&] { return running.server->statistics().bufferedBytes >= 560; }));
    const auto second = exchange(running.port(), {head600 + std::string(560, 'b')});
    EXPECT_EQ(statusOf(second.bytes), 503);
    EXPECT_NE(bodyOf(second.bytes).find("error"), std::string::npos);

    ASSERT_TRUE(holding.send(std::string(560 - 7, 'a')));
    EXPECT_EQ(holding.receive().bytes, okAnswer);
    const auto third = exchange(running.port(), {head600 + std::string(560, 'c')});
    EXPECT_EQ(third.bytes, okAnswer);
    EXPECT_EQ(running.server->statistics().bufferedBytes, 0u);
    EXPECT_LE(running.server->statistics().peakBufferedBytes, 1'000u);
}

TEST(BoxServerTests, PutFromAnUnapprovedSenderIsRefusedBeforeItsBody) {
    BoxServer::Options options = testOptions();
    std::vector<std::string> asked;
    std::mutex askedLock;
    options.senderCheck = [&](const BoxHTTP::Request& head) {
        std::lock_guard guard(askedLock);
        asked.push_back(head.method + " " + head.path);
        EXPECT_TRUE(head.body.empty());
        const auto it = head.headers.find("x-quillmere-sender");
        return it != head.headers.end() && it->second == "00000000000000aa";
    };
    Running running(std::move(options));
    const std::string announced = "Content-Length: 100000000\r\n";

    // Refused with nothing of the body sent.
    RawConnection stranger(running.port());
    ASSERT_TRUE(stranger.send("PUT /v1/envelopes/x HTTP/1.1\r\nX-Quillmere-Sender: "
                              "00000000000000bb\r\n" +
                              announced + "\r\n"));
    const auto refused = stranger.receive();
    EXPECT_EQ(statusOf(refused.bytes), 401);
    EXPECT_EQ(Json::parse(bodyOf(refused.bytes)), Json({{"error", "署名を確かめられません"}}));
    EXPECT_LT(running.server->statistics().peakBufferedBytes, 100'000u);

    // A stranger that sends its body anyway still gets to read the refusal.
    RawConnection pushy(running.port());
    ASSERT_TRUE(pushy.send("PUT /v1/envelopes/x\r\nContent-Length: 4000000\r\n\r\n"));
    pushy.send(std::string(4'000'000, 'x'));
    EXPECT_EQ(statusOf(pushy.receive().bytes), 401);

    // The approved sender's PUT and other methods reach the router.
    EXPECT_EQ(exchange(running.port(), {"PUT /v1/envelopes/x\r\nX-Quillmere-Sender: "
                                        "00000000000000aa\r\nContent-Length: 2\r\n\r\nok"})
                  .bytes,
              okAnswer);
    EXPECT_EQ(exchange(running.port(), {"POST /v1/requests\r\nContent-Length: 2\r\n\r\nok"}).bytes,
              okAnswer);
    EXPECT_EQ(running.router->requests().size(), 2u);
    std::lock_guard guard(askedLock);
    EXPECT_EQ(asked, (std::vector<std::string>{"PUT /v1/envelopes/x", "PUT /v1/envelopes/x",
                                               "PUT /v1/envelopes/x"}));
}

TEST(BoxServerTests, DefaultSenderCheckAsksTheRoutersApprovedDevices) {
    testing::TempDir dir;
    const Identity library = Identity::make("本体");
    const Identity approved = Identity::make("録音機");
    BoxHTTP::Service service(
        Box(dir / "box"), library,
        [&](const std::string& id) -> std::optional<Card> {
            if (id == "ffffffffffffffff")
                throw std::runtime_error("store cannot be read");
            if (id == approved.id)
                return approved.card();
            return std::nullopt;
        },
        [] { return BoxHTTP::Routes{}; });
    const auto check = BoxServer::approvedSenders(service);
    const auto headWith = [](std::optional<std::string> sender) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (sender)
            headers.emplace_back("X-Quillmere-Sender", *sender);
        return BoxHTTP::Request("PUT", "/v1/envelopes/x", headers);
    };
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {approved.id, true},         {std::nullopt, false},       {"", false},
        {"0123456789abcdef", false}, {"ffffffffffffffff", false}, {"../../etc", false},
        {approved.id + "0", false},
    };
    for (const auto& [sender, expected] : cases) {
        SCOPED_TRACE(sender.value_or("(none)"));
        EXPECT_EQ(check(headWith(sender)), expected);
    }

    // Served by the real router: a stranger's PUT is refused by the server itself.
    BoxServer::Options options = testOptions();
    BoxServer server(service, 0, options);
    server.start(false);
    const auto refused =
        exchange(server.boundPort(), {"PUT /v1/envelopes/x\r\nContent-Length: 50000000\r\n\r\n"});
    EXPECT_EQ(statusOf(refused.bytes), 401);
    const auto hello = exchange(server.boundPort(), {"GET /v1/hello HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(statusOf(hello.bytes), 200);
    EXPECT_EQ(Json::parse(bodyOf(hello.bytes)).at("id"), library.id);
}

// MARK: - State and lifecycle

TEST(BoxServerTests, StateTextsFollowTheListener) {
    Running running;
    const std::uint16_t port = running.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(running.server->port(), 0);
    EXPECT_EQ(running.server->state(), BoxServer::readyText(port));
    EXPECT_EQ(running.seen(), std::vector<std::string>{BoxServer::readyText(port)});

    // A second server cannot take the same port: it says so and does not throw.
    std::vector<std::string> other;
    BoxServer busy([](const BoxHTTP::Request&, Date) { return BoxHTTP::Response(); },
                   Identity::make("別").card(), port, {});
    busy.start(false, [&](const std::string& text) { other.push_back(text); });
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].rfind("待ち受けできません: ", 0), 0u) << other[0];
    EXPECT_EQ(busy.state(), other[0]);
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
    lowered.rlim_cur = static_cast<rlim_t>(::dup(0) + 16);
    ::close(static_cast<int>(lowered.rlim_cur) - 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    auto client = std::make_unique<RawConnection>(port);
    const bool connected = client->connected();
    const bool waited = eventually(
        [&] {
            const auto seen = running.seen();
            return !seen.empty() && seen.back().rfind("待っています: ", 0) == 0;
        },
        3s);
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(waited) << ::testing::PrintToString(running.seen());
    // Descriptors free again: the listener is ready again and the waiting peer is served.
    EXPECT_TRUE(eventually([&] { return running.seen().back() == BoxServer::readyText(port); }));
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
    server.start(false, [&](const std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(server.boundPort(), port);
}

TEST(BoxServerTests, StopLetsOpenConnectionsFinish) {
    Running running;
    RawConnection connection(running.port());
    ASSERT_TRUE(connection.send("POST /v1/requests\r\nContent-Length: 4\r\n\r\nbo"));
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
    const Case cases[] = {{"studio", "studio.local"}, {std::nullopt, [] {
                                                           char name[256] = {};
                                                           gethostname(name, sizeof name - 1);
                                                           return std::string(name);
                                                       }()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto fake = std::make_shared<testing::FakeBonjourAdvertiser>(c.localName);
        BoxServer::Options options = testOptions();
        options.advertiser = fake;
        Running running(std::move(options), true);
        const auto published = fake->current();
        ASSERT_TRUE(published);
        EXPECT_EQ(published->name, "書斎の Mac");
        EXPECT_EQ(published->type, "_quillmere._tcp");
        EXPECT_EQ(published->port, running.port());
        EXPECT_EQ(published->txt, (std::vector<std::pair<std::string, std::string>>{
                                      {"id", running.library.id},
                                      {"host", c.host},
                                      {"port", std::to_string(running.port())},
                                      {"v", "v1"}}));
        running.server->stop();
        EXPECT_FALSE(fake->current());
        EXPECT_EQ(fake->withdrawals(), 1);
    }
}

TEST(BoxServerTests, WithoutAdvertisingNothingIsPublished) {
    auto fake = std::make_shared<testing::FakeBonjourAdvertiser>();
    BoxServer::Options options = testOptions();
    options.advertiser = fake;
    Running running(std::move(options), false);
    EXPECT_TRUE(fake->published().empty());
    EXPECT_EQ(exchange(running.port(), {"GET /v1/hello\r\n\r\n"}).bytes, okAnswer);
}

}  // namespace
}  // namespace quillmere
