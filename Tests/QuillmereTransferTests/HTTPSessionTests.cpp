/*
 * Runs HTTPSession against loopback servers and checks both directions: the method, target,
 * headers and body that reach the server, and the status, headers and body handed back to the
 * caller. Each server answers through a Recorder, which keeps only the latest request, so a test
 * looks at it after one send and before the next. Refused schemes and failed connections are
 * expected to surface as HTTPError.
 */
#include "QuillmereTransfer/HTTPSession.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "Support/LoopbackServer.hpp"

namespace quillmere {
namespace {

using testing::LoopbackServer;

/// Remembers the last request and answers with a fixed reply.
struct Recorder {
    std::mutex lock;
    LoopbackServer::Request last;
    LoopbackServer::Reply reply{200, {{"X-Answer", "yes"}}, {'o', 'k'}};

    LoopbackServer::Handler handler() {
        return [this](const LoopbackServer::Request& r) {
            // Held while `last` is replaced and the reply copied out, so headerNames() cannot walk
            // a header list that is being overwritten.
            std::lock_guard guard(lock);
            last = r;
            return reply;
        };
    }
    std::vector<std::string> headerNames() {
        std::lock_guard guard(lock);
        std::vector<std::string> names;
        for (const auto& [name, value] : last.headers)
            names.push_back(name);
        return names;
    }
};

TEST(HTTPSessionTests, SendsOnlyHostAndTheGivenHeadersOnAGet) {
    Recorder recorder;
    LoopbackServer server(recorder.handler());
    HTTPSession session(5);
    const auto answer = session.send("GET", server.url() + "/v1/status?x=1", {{"X-One", "1"}}, {});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.at("x-answer"), "yes");
    EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "ok");
    EXPECT_EQ(recorder.last.method, "GET");
    EXPECT_EQ(recorder.last.target, "/v1/status?x=1");
    // An exact match, so both a header the session added by itself and a given one it lost would
    // fail.
    EXPECT_EQ(recorder.headerNames(), (std::vector<std::string>{"Host", "X-One"}));
    EXPECT_TRUE(recorder.last.body.empty());
}

TEST(HTTPSessionTests, BodiesGoWithoutContentTypeOrExpect) {
    Recorder recorder;
    LoopbackServer server(recorder.handler());
    HTTPSession session(5);
    // Over a megabyte: curl would ask "Expect: 100-continue" on its own.
    const std::vector<std::uint8_t> body(1'500'000, 0x5a);
    for (const char* method : {"PUT", "POST"}) {
        SCOPED_TRACE(method);
        session.send(method, server.url() + "/v1/envelopes/x", {}, body);
        EXPECT_EQ(recorder.last.method, method);
        EXPECT_EQ(recorder.headerNames(), (std::vector<std::string>{"Host", "Content-Length"}));
        EXPECT_EQ(recorder.last.body, body);
    }
    // Empty content must send no Content-Length at all, even on a session that has just carried
    // large bodies.
    session.send("DELETE", server.url() + "/v1/mirror/a", {}, {});
    EXPECT_EQ(recorder.last.method, "DELETE");
    EXPECT_EQ(recorder.headerNames(), std::vector<std::string>{"Host"});
}

TEST(HTTPSessionTests, FollowsNoRedirect) {
    Recorder target;
    LoopbackServer elsewhere(target.handler());
    Recorder recorder;
    // Set before the request goes out; the Location names a server that really runs, so its
    // request count of zero proves the redirect was left alone.
    recorder.reply = {302, {{"Location", elsewhere.url() + "/stolen"}}, {}};
    LoopbackServer server(recorder.handler());
    const auto answer = HTTPSession(5).send("GET", server.url() + "/v1/hello", {}, {});
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(elsewhere.requestCount(), 0);
}

TEST(HTTPSessionTests, RefusesOtherSchemesAndReportsTransportFailures) {
    HTTPSession session(2);
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        SCOPED_TRACE(url);
        // The same session serves all three refusals and then the connection attempt below, so a
        // refused URL must not leave it unusable.
        EXPECT_THROW(session.send("GET", url, {}, {}), HTTPError);
    }
    int port;
    {
        Recorder recorder;
        LoopbackServer closed(recorder.handler());
        // Copied out because the server is destroyed at the end of this block, while the number is
        // needed afterwards to reach a port without a listener.
        port = closed.port();
    }
    EXPECT_THROW(session.send("GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}),
                 HTTPError);
}

}  // namespace
}  // namespace quillmere
