/*
 * Checks what HTTPSession puts on the wire and how it reports failure, by sending requests to
 * LoopbackServer instances and inspecting what arrived. A Recorder supplies each server's handler:
 * the request is stored in it, the canned reply goes back, and the test then compares the stored
 * copy with what it asked for. The handler points into its Recorder, so the Recorder is declared
 * before the server and outlives it. The last test needs no server and checks the texts HTTPError
 * gives for libcurl's codes.
 */
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include <curl/curl.h>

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
        // Captures a pointer, not a copy: `reply` is looked up at each request, so a test may
        // replace it up to the moment it sends.
        return [this](const LoopbackServer::Request& r) {
            std::lock_guard guard(lock);
            last = r;
            return reply;
        };
    }
    std::vector<std::string> headerNames() {
        std::lock_guard guard(lock);
        std::vector<std::string> names;
        // Order is kept and values are dropped. Tests compare the complete list, so an Accept
        // line, which libcurl adds by default, would make it differ.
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
    // Sent as X-Answer but looked up in lower case, a spelling callers can rely on. If the key
    // were missing, at() would throw and fail the test.
    EXPECT_EQ(answer.headers.at("x-answer"), "yes");
    EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "ok");
    EXPECT_EQ(recorder.last.method, "GET");
    EXPECT_EQ(recorder.last.target, "/v1/status?x=1");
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
        // For a POST body libcurl adds a form Content-Type unless told not to; the exact list
        // shows that it is suppressed.
        EXPECT_EQ(recorder.headerNames(), (std::vector<std::string>{"Host", "Content-Length"}));
        EXPECT_EQ(recorder.last.body, body);
    }
    // The same session has just sent 1,500,000 bytes twice. A body length left over from those
    // calls would show up here as a Content-Length.
    session.send("DELETE", server.url() + "/v1/mirror/a", {}, {});
    EXPECT_EQ(recorder.last.method, "DELETE");
    EXPECT_EQ(recorder.headerNames(), std::vector<std::string>{"Host"});
}

TEST(HTTPSessionTests, FollowsNoRedirect) {
    Recorder target;
    // A live second server, so a followed redirect would be counted instead of merely failing to
    // connect.
    LoopbackServer elsewhere(target.handler());
    Recorder recorder;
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
        EXPECT_THROW(session.send("GET", url, {}, {}), HTTPError);
    }
    int port;
    {
        // The inner block ends the server's life but keeps its port number, which gives an address
        // where nothing listens any more.
        Recorder recorder;
        LoopbackServer closed(recorder.handler());
        port = closed.port();
    }
    try {
        session.send("GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {});
        // Without this, a call that returned normally would skip the checks in the catch block and
        // pass.
        ADD_FAILURE() << "a closed port answered";
    } catch (const HTTPError& error) {
        // Our words for the user; libcurl's line kept for the log.
        EXPECT_EQ(std::string(error.what()),
                  "相手につながりません（動いていないか、ネットワークが届いていません）");
        EXPECT_FALSE(error.detail().empty());
    }
}

// Looks at single bytes. In UTF-8 every byte of a Japanese character is 0x80 or above, so none can
// be mistaken for an ASCII letter: "答" gives false, "答 ok" gives true.
bool hasLatinLetter(const std::string& text) {
    for (const char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return true;
    return false;
}

TEST(HTTPErrorTests, EveryFailureOfTheTransferIsSaidInJapanese) {
    struct Case {
        CURLcode code;
        const char* text;
    };
    const Case cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, "インターネットに接続できません（相手の名前を引けません）"},
        {CURLE_COULDNT_RESOLVE_PROXY, "インターネットに接続できません（相手の名前を引けません）"},
        {CURLE_COULDNT_CONNECT,
         "相手につながりません（動いていないか、ネットワークが届いていません）"},
        {CURLE_OPERATION_TIMEDOUT, "時間内に答えがありませんでした"},
        {CURLE_PEER_FAILED_VERIFICATION, "安全な接続を確かめられません"},
        {CURLE_SSL_CONNECT_ERROR, "安全な接続を確かめられません"},
        {CURLE_RECV_ERROR, "通信が途中で切れました"},
        {CURLE_GOT_NOTHING, "通信が途中で切れました"},
        {CURLE_WRITE_ERROR, "受け取ったものを書き込めません"},
        {CURLE_FILESIZE_EXCEEDED, "答えが大きすぎます"},
        {CURLE_UNSUPPORTED_PROTOCOL, "アドレスが正しくありません"},
        {CURLE_SEND_FAIL_REWIND, "通信に失敗しました"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(curl_easy_strerror(c.code));
        EXPECT_EQ(HTTPError::describe(c.code), c.text);
    }
    // Whatever libcurl reports, the user reads Japanese.
    for (int code = 1; code < CURL_LAST; ++code) {
        const std::string text = HTTPError::describe(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_FALSE(hasLatinLetter(text)) << code << ": " << text;
    }
}

}  // namespace
}  // namespace quillmere
