#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Receiving/BoxServer.hpp"

namespace quillmere {
namespace {

using Kind = BoxServer::Parsed::Kind;

BoxServer::Parsed parseText(const std::string& text) { return BoxServer::parse(viewOf(text)); }

struct Expected {
    Kind kind;
    int status{};
    std::string message{};
    std::string method{};
    std::string path{};
    std::string body{};
    std::map<std::string, std::string> headers{};
};

void expectParsed(const BoxServer::Parsed& parsed, const Expected& expected) {
    ASSERT_EQ(parsed.kind, expected.kind);
    if (expected.kind == Kind::bad) {
        EXPECT_EQ(parsed.status, expected.status);
        EXPECT_EQ(parsed.message, expected.message);
    }
    if (expected.kind == Kind::request) {
        EXPECT_EQ(parsed.request.method, expected.method);
        EXPECT_EQ(parsed.request.path, expected.path);
        EXPECT_EQ(textOf(parsed.request.body), expected.body);
        EXPECT_EQ(parsed.request.headers, expected.headers);
    }
}

TEST(BoxServerParseTests, RequestLineHeadersAndBodyLength) {
    struct Case {
        std::string text;
        Expected expected;
    };
    const Case cases[] = {
        {"GET /v1/hello HTTP/1.1\r\nHost: lib\r\n\r\n",
         {Kind::request, 0, "", "GET", "/v1/hello", "", {{"host", "lib"}}}},
        // No protocol version, the method in lower case, extra spaces between the words.
        {"get /v1/status\r\n\r\n", {Kind::request, 0, "", "GET", "/v1/status", "", {}}},
        {"  PUT   /a?b=c   HTTP/1.1 \r\n\r\n", {Kind::request, 0, "", "PUT", "/a?b=c", "", {}}},
        {"GET\r\n\r\n", {Kind::bad, 400, "要求の行が読めません"}},
        {"\r\n\r\n", {Kind::bad, 400, "要求の行が読めません"}},
        {"GET /x HTTP/1.1\r\nX-Bad: \xff\xfe\r\n\r\n", {Kind::bad, 400, "ヘッダが読めません"}},
        {"", {Kind::incomplete}},
        {"GET /x HTTP/1.1\r\nHost: lib\r\n", {Kind::incomplete}},
        {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", {Kind::incomplete}},
        {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         {Kind::request, 0, "", "POST", "/p", "abc", {{"content-length", "3"}}}},
        // Bytes after the announced body (a pipelined request) are not part of it.
        {"POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /q HTTP/1.1\r\n\r\n",
         {Kind::request, 0, "", "POST", "/p", "abc", {{"content-length", "3"}}}},
        {"POST /p\r\nCONTENT-LENGTH: 2\r\n\r\nxy",
         {Kind::request, 0, "", "POST", "/p", "xy", {{"content-length", "2"}}}},
        {"POST /p\r\n \tContent-Length\t :  2 \t\r\n\r\nxy",
         {Kind::request, 0, "", "POST", "/p", "xy", {{"content-length", "2"}}}},
        {"POST /p\r\nContent-Length: +2\r\n\r\nxy",
         {Kind::request, 0, "", "POST", "/p", "xy", {{"content-length", "+2"}}}},
        // A length that is not a signed decimal number counts as none.
        {"POST /p\r\nContent-Length: abc\r\n\r\nxy",
         {Kind::request, 0, "", "POST", "/p", "", {{"content-length", "abc"}}}},
        {"POST /p\r\nContent-Length: 1 2\r\n\r\nxy",
         {Kind::request, 0, "", "POST", "/p", "", {{"content-length", "1 2"}}}},
        {"POST /p\r\nContent-Length: +\r\n\r\nxy",
         {Kind::request, 0, "", "POST", "/p", "", {{"content-length", "+"}}}},
        {"POST /p\r\nContent-Length:\r\n\r\nxy",
         {Kind::request, 0, "", "POST", "/p", "", {{"content-length", ""}}}},
        {"POST /p\r\nContent-Length: -0\r\n\r\n",
         {Kind::request, 0, "", "POST", "/p", "", {{"content-length", "-0"}}}},
        {"POST /p\r\nContent-Length: -1\r\n\r\n", {Kind::bad, 413, "大きすぎます"}},
        {"POST /p\r\nContent-Length: 209715201\r\n\r\n", {Kind::bad, 413, "大きすぎます"}},
        {"POST /p\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         {Kind::bad, 413, "大きすぎます"}},
        {"POST /p\r\nContent-Length: -99999999999999999999999\r\n\r\n",
         {Kind::bad, 413, "大きすぎます"}},
        // The largest body is announced, and waited for.
        {"POST /p\r\nContent-Length: 209715200\r\n\r\n", {Kind::incomplete}},
        // Of two headers with one name, the later counts.
        {"POST /p\r\nContent-Length: 10\r\ncontent-length: 2\r\n\r\nxy",
         {Kind::request, 0, "", "POST", "/p", "xy", {{"content-length", "2"}}}},
        {"POST /p\r\nContent-Length: 2\r\nContent-Length: -5\r\n\r\nxy",
         {Kind::bad, 413, "大きすぎます"}},
        {"GET /p\r\nX-A: 1\r\nx-a: 2\r\n\r\n",
         {Kind::request, 0, "", "GET", "/p", "", {{"x-a", "2"}}}},
        // Lines without a colon are skipped; a value keeps its own colons.
        {"GET /p\r\nnonsense\r\nHost: lib:8124\r\n\r\n",
         {Kind::request, 0, "", "GET", "/p", "", {{"host", "lib:8124"}}}},
        {"GET /p\r\n: empty name\r\n\r\n",
         {Kind::request, 0, "", "GET", "/p", "", {{"", "empty name"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expectParsed(parseText(c.text), c.expected);
    }
}

TEST(BoxServerParseTests, HeaderLimitAppliesOnlyWhileTheBlankLineIsMissing) {
    const std::string line = "GET /v1/hello HTTP/1.1\r\nX-Pad: ";
    const auto padded = [&](std::size_t size) {
        return line + std::string(size - line.size(), 'a');
    };
    expectParsed(parseText(padded(16'384)), {Kind::incomplete});
    expectParsed(parseText(padded(16'385)), {Kind::bad, 431, "ヘッダが大きすぎます"});
    // A blank line beyond byte 16,384 of one large read is still a request.
    const std::string long_ = padded(20'000) + "\r\n\r\n";
    const auto parsed = parseText(long_);
    ASSERT_EQ(parsed.kind, Kind::request);
    EXPECT_EQ(parsed.request.headers.at("x-pad").size(), 20'000 - line.size());
}

TEST(BoxServerParseTests, ReasonPhrases) {
    const std::pair<int, std::string_view> cases[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {413, "Payload Too Large"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {418, "Status"},
        {503, "Status"},
        {0, "Status"},
    };
    for (const auto& [status, phrase] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(BoxServer::reasonPhrase(status), phrase);
    }
}

TEST(BoxServerParseTests, AnswerHeadCarriesTheRoutersFieldsAfterTheLength) {
    BoxHTTP::Response response = BoxHTTP::Response::error(403, "まだ許可されていません");
    response.headers["X-Quillmere-Reply"] = "c2lnbmF0dXJl";
    EXPECT_EQ(BoxServer::head(response), "HTTP/1.1 403 Forbidden\r\n"
                                         "Content-Type: application/json; charset=utf-8\r\n"
                                         "Content-Length: " +
                                             std::to_string(response.body.size()) +
                                             "\r\n"
                                             "X-Quillmere-Reply: c2lnbmF0dXJl\r\n"
                                             "Connection: close\r\n\r\n");

    // A field that would end the head early or add a field of its own is not written.
    BoxHTTP::Response injected(201, {}, BoxHTTP::Response::octetStream);
    injected.headers["X-A"] = "1\r\nSet-Cookie: x";
    injected.headers["X-B\n"] = "2";
    EXPECT_EQ(BoxServer::head(injected), "HTTP/1.1 201 Created\r\n"
                                         "Content-Type: application/octet-stream\r\n"
                                         "Content-Length: 0\r\n"
                                         "Connection: close\r\n\r\n");
}

TEST(BoxServerParseTests, StateTexts) {
    EXPECT_EQ(BoxServer::readyText(8124), "待ち受け中（8124番）");
    EXPECT_EQ(BoxServer::waitingText("Too many open files"), "待っています: Too many open files");
    EXPECT_EQ(BoxServer::failedText("Address already in use"),
              "待ち受けできません: Address already in use");
    EXPECT_EQ(BoxServer::stoppedText(), "止まっています");
}

}  // namespace
}  // namespace quillmere
