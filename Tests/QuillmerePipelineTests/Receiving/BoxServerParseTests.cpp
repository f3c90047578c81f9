#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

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
    const std::string L(BoxHTTP::unreadableLength);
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
        // A line that starts with white space folds onto the one before it for some readers
        // and stands alone for others: refused, on any line, so that none of them is misled.
        {"POST /p\r\n \tContent-Length\t :  2 \t\r\n\r\nxy",
         {Kind::bad, 400, "ヘッダが読めません"}},
        {"POST /p\r\nX-A: 1\r\n Content-Length: 5\r\n\r\nabcde",
         {Kind::bad, 400, "ヘッダが読めません"}},
        {"POST /p\r\nX-A: 1\r\n\tContent-Length: 5\r\n\r\nabcde",
         {Kind::bad, 400, "ヘッダが読めません"}},
        {"GET /p\r\nX-A: 1\r\n more\r\n\r\n", {Kind::bad, 400, "ヘッダが読めません"}},
        // The length is read by one strict reader, the head check's own: anything but 1 to 19
        // digits is refused, so that no two readers can take one request's body to end at
        // different places.
        {"POST /p\r\nContent-Length:  2 \t\r\n\r\nxy",
         {Kind::request, 0, "", "POST", "/p", "xy", {{"content-length", "2"}}}},
        {"POST /p\r\nContent-Length: 00000000000000000003\r\n\r\nabc", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length: 0000000000000000003\r\n\r\nabc",
         {Kind::request, 0, "", "POST", "/p", "abc", {{"content-length", "0000000000000000003"}}}},
        {"POST /p\r\nContent-Length: +3\r\n\r\nabc", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length: -0\r\n\r\n", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length: -1\r\n\r\n", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length : 3\r\n\r\nabc", {Kind::bad, 400, "ヘッダが読めません"}},
        {"POST /p\r\nContent-Length\t: 3\r\n\r\nabc", {Kind::bad, 400, "ヘッダが読めません"}},
        {"POST /p\r\nX-A : 3\r\n\r\n", {Kind::bad, 400, "ヘッダが読めません"}},
        {"POST /p\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length: 10\r\ncontent-length: 2\r\n\r\nxy", {Kind::bad, 400, L}},
        // The same length twice says one thing.
        {"POST /p\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nxy",
         {Kind::request, 0, "", "POST", "/p", "xy", {{"content-length", "2"}}}},
        {"POST /p\r\nContent-Length: 3x\r\n\r\nabc", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length: abc\r\n\r\nxy", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length: 1 2\r\n\r\nxy", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length: 3, 3\r\n\r\nabc", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length: +\r\n\r\nxy", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length:\r\n\r\nxy", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length: \xef\xbc\x93\r\n\r\nabc", {Kind::bad, 400, L}},
        {"POST /p\r\nContent-Length: 209715201\r\n\r\n", {Kind::bad, 413, "大きすぎます"}},
        {"POST /p\r\nContent-Length: 9999999999999999999\r\n\r\n",
         {Kind::bad, 413, "大きすぎます"}},
        {"POST /p\r\nContent-Length: 99999999999999999999999\r\n\r\n", {Kind::bad, 400, L}},
        // The largest body is announced, and waited for.
        {"POST /p\r\nContent-Length: 209715200\r\n\r\n", {Kind::incomplete}},
        // Of two headers with one name, the later counts.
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

TEST(BoxServerParseTests, HeaderBlockOverItsLimitIsRefusedHoweverItArrives) {
    const std::string line = "GET /v1/hello HTTP/1.1\r\nX-Pad: ";
    const auto block = [&](std::size_t size) {
        return line + std::string(size - line.size(), 'a');
    };
    const std::string blank = "\r\n\r\n";
    struct Case {
        std::string name;
        std::string text;
        Expected expected;
    };
    const Case cases[] = {
        {"16,384 bytes, blank line to come", block(16'384), {Kind::incomplete}},
        {"16,385 bytes without blank line",
         block(16'385),
         {Kind::bad, 431, "ヘッダが大きすぎます"}},
        {"16,384 bytes and the blank line",
         block(16'384) + blank,
         {Kind::request,
          0,
          "",
          "GET",
          "/v1/hello",
          "",
          {{"x-pad", std::string(16'384 - line.size(), 'a')}}}},
        // The blank line arriving in pieces after a full block is still awaited...
        {"16,384 bytes and a blank line's first byte", block(16'384) + "\r", {Kind::incomplete}},
        {"16,384 bytes and a blank line's first three bytes",
         block(16'384) + "\r\n\r",
         {Kind::incomplete}},
        {"16,383 bytes and a blank line's first three bytes",
         block(16'383) + "\r\n\r",
         {Kind::incomplete}},
        // ...but one byte too many is refused whether the rest of the line is there or not.
        {"16,385 bytes and a blank line's first byte",
         block(16'385) + "\r",
         {Kind::bad, 431, "ヘッダが大きすぎます"}},
        {"16,385 bytes and the blank line in one read",
         block(16'385) + blank,
         {Kind::bad, 431, "ヘッダが大きすぎます"}},
        {"40,000 bytes and the blank line in one read",
         block(40'000) + blank + "body",
         {Kind::bad, 431, "ヘッダが大きすぎます"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectParsed(parseText(c.text), c.expected);
    }
}

TEST(BoxServerParseTests, LineBreaksOtherThanCRLFAndOtherFramingsAreRefused) {
    struct Case {
        std::string text;
        Expected expected;
    };
    const Expected unreadable{Kind::bad, 400, "ヘッダが読めません"};
    const Expected framing{Kind::bad, 400, "Transfer-Encoding には対応していません"};
    const Case cases[] = {
        // A lone LF would hide a second field from this reader and show it to others.
        {"POST /p HTTP/1.1\r\nX-A: 1\nContent-Length: 5\r\n\r\nhello", unreadable},
        {"GET /p HTTP/1.1\nHost: lib\r\n\r\n", unreadable},
        {"GET /p HTTP/1.1\n\n", unreadable},
        {"GET /p HTTP/1.1\r\nHost: lib\r\n\n\r\n\r\n", unreadable},
        {"GET /p HTTP/1.1\r\nX-A: 1\rContent-Length: 5\r\n\r\nhello", unreadable},
        {"GET /p HTTP/1.1\r\nX-A: 1\r\r\n\r\n", unreadable},
        // Found before the blank line has come: no need to wait for it.
        {"GET /p HTTP/1.1\nHost: ", unreadable},
        {"GET /p HTTP/1.1\r\nX-A: 1\rX", unreadable},
        // A CR at the end of what has come may still be followed by its LF.
        {"GET /p HTTP/1.1\r", {Kind::incomplete}},
        {"GET /p HTTP/1.1\r\nHost: lib\r\n\r", {Kind::incomplete}},
        // Bytes of the body are not part of the header block.
        {"POST /p\r\nContent-Length: 3\r\n\r\na\nb",
         {Kind::request, 0, "", "POST", "/p", "a\nb", {{"content-length", "3"}}}},
        // Any framing other than a plain length, whatever its value and spelling.
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", framing},
        {"POST /p HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
         framing},
        {"POST /p HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n", framing},
        {"POST /p HTTP/1.1\r\nTRANSFER-ENCODING:\r\n\r\n", framing},
        {"GET /p HTTP/1.1\r\nX-Transfer-Encoding: chunked\r\n\r\n",
         {Kind::request, 0, "", "GET", "/p", "", {{"x-transfer-encoding", "chunked"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expectParsed(parseText(c.text), c.expected);
    }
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
        {503, "Service Unavailable"},
        {418, "Status"},
        {501, "Status"},
        {0, "Status"},
    };
    for (const auto& [status, phrase] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(BoxServer::reasonPhrase(status), phrase);
    }
}

TEST(BoxServerParseTests, AnswerHeadCarriesTheRoutersFieldsAfterTheLength) {
    BoxHTTP::Response response =
        BoxHTTP::Response::error(403, "まだペアリングの許可を待っています");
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

TEST(BoxServerParseTests, PortsAUserCanMendAreNamedInWordsAndOnlyListenersListen) {
    EXPECT_EQ(BoxServer::bindFailure(std::make_error_code(std::errc::address_in_use), 8124),
              "ポート 8124 番はほかのプログラムが使っています");
    EXPECT_EQ(BoxServer::bindFailure(std::make_error_code(std::errc::permission_denied), 80),
              "ポート 80 番はこのユーザーでは使えません（1024 番より上の番号なら使えます）");
    struct Case {
        std::string state;
        bool listens;
    };
    const Case cases[] = {
        {BoxServer::readyText(8124), true},
        {BoxServer::waitingText("x"), true},
        {BoxServer::failedText("ポート 8124 番はほかのプログラムが使っています"), false},
        {BoxServer::stoppedText(), false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BoxServer::listens(c.state), c.listens) << c.state;
}

}  // namespace
}  // namespace quillmere
