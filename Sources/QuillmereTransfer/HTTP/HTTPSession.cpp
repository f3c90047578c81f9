/*
 * Sends one HTTP request per call through libcurl and returns the whole answer in memory. Each
 * call makes its own curl handle and its own transfer record, which the callbacks fill while curl
 * runs, so calls share nothing but the session's two time limits. Answers over the size limits are
 * cut off during the transfer and reported as too large. Transport failures are thrown with a
 * Japanese text for the user, while an HTTP error status is an ordinary answer.
 */
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "QuillmereCore/Text/Text.hpp"

namespace quillmere {

namespace {

// Lets the unique_ptr release the handle on every way out of send, including the throws.
struct CurlCleanup {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct SlistFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Global setup must come before any handle is made and is not thread-safe in every libcurl build,
// so the constructor runs it here, once per process.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one request, reached by the callbacks through their user pointer. It must stay in
// place until curl_easy_perform returns. The body is borrowed from the caller, and sent counts the
// bytes already handed to curl.
struct Transfer {
    const std::vector<std::uint8_t>* body = nullptr;
    std::size_t sent = 0;
    std::size_t maxAnswer = SIZE_MAX;
    std::size_t headerBytes = 0;
    bool tooLarge = false;
    HTTPSession::Response response;
};

// The stored body never exceeds maxAnswer, so the subtraction cannot wrap, whereas adding n to the
// size could overflow when the limit is SIZE_MAX. With a limit of 1000 and 900 bytes stored, a
// piece of 200 exceeds the remaining 100 and is refused whole.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > t->maxAnswer - t->response.body.size()) {
        // Returning less than was given ends the transfer at once.
        t->tooLarge = true;
        return 0;
    }
    t->response.body.insert(t->response.body.end(), data, data + n);
    return n;
}

// Hands out the next piece of the body. With a 65536-byte buffer, 100000 bytes go out as 65536 and
// then 34464; a further call returns 0, which curl takes as the end.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = std::min(size * count, t->body->size() - t->sent);
    std::copy_n(t->body->data() + t->sent, n, buffer);
    t->sent += n;
    return n;
}

// curl calls this once per header line, status lines and the blank closing line included. Any
// return value other than the full line length aborts the transfer, so skipped lines still return
// it.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Never reset, so interim answers count towards the same limit as the final one.
    t->headerBytes += line.size();
    if (t->headerBytes > HTTPSession::maxHeaderBytes) {
        t->tooLarge = true;
        return 0;
    }
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer (an interim one came before): only the last one's fields count.
        t->response.headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return size * count;
    // Lower-cased because header names are case-insensitive; callers must look them up in lower
    // case.
    const std::string name = text::lowercased(line.substr(0, colon));
    // curl passes the line with its CRLF still attached, hence the trim.
    std::string value(text::trim(line.substr(colon + 1)));
    // The first of repeated fields wins, as for requests.
    t->response.headers.emplace(name, std::move(value));
    return size * count;
}

}  // namespace

// Groups curl's codes by what the user can understand or do about them. Success gives an empty
// text, and codes not listed, such as a failed initialisation, get the general message.
std::string HTTPError::describe(int code) {
    switch (static_cast<CURLcode>(code)) {
    case CURLE_OK:
        return {};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "インターネットに接続できません（相手の名前を引けません）";
    case CURLE_COULDNT_CONNECT:
        return "相手につながりません（動いていないか、ネットワークが届いていません）";
    case CURLE_OPERATION_TIMEDOUT:
        return "時間内に答えがありませんでした";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return "安全な接続を確かめられません";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "通信が途中で切れました";
    case CURLE_WRITE_ERROR:
        return "受け取ったものを書き込めません";
    case CURLE_READ_ERROR:
        return "送るものを読めません";
    case CURLE_OUT_OF_MEMORY:
        return "メモリが足りません";
    case CURLE_FILESIZE_EXCEEDED:
        return "答えが大きすぎます";
    case CURLE_TOO_MANY_REDIRECTS:
        return "転送先が多すぎます";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return "アドレスが正しくありません";
    case CURLE_ABORTED_BY_CALLBACK:
        return "取りやめました";
    default:
        return "通信に失敗しました";
    }
}

HTTPSession::HTTPSession(double timeout, double deadline) : timeout_(timeout), deadline_(deadline) {
    globalInit();
}

HTTPSession::Response HTTPSession::send(std::string_view method, const std::string& url,
                                        const std::map<std::string, std::string>& headers,
                                        const std::vector<std::uint8_t>& body,
                                        std::size_t maxAnswer) const {
    CurlHandle curl(curl_easy_init());
    if (!curl)
        throw HTTPError(CURLE_FAILED_INIT, HTTPError::describe(CURLE_FAILED_INIT),
                        curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* h = curl.get();
    Transfer transfer;
    transfer.body = &body;
    transfer.maxAnswer = maxAnswer;

    // A string_view need not end in a zero byte, which curl's C interface requires.
    const std::string verb(method);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Other schemes, such as file, are refused by curl with an error.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect comes back to the caller as an ordinary 3xx answer, so the headers are not sent
    // on to another address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // the library is reached directly, never via a proxy
    // Rounded up to whole seconds and at least 1: 0.2 gives 1 and 2.5 gives 3. A 0 would select
    // curl's default connect timeout and switch off the stall check.
    const long seconds = std::max(1L, static_cast<long>(std::ceil(timeout_)));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds);
    // Aborts when the average speed stays below one byte per second for that long. A slow but
    // moving transfer may therefore take longer than the timeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
    // Limits the whole request, connecting included; 0 or less sets no limit. 1.5 becomes 1500 ms,
    // and the minimum of 1 matters because curl reads 0 as unlimited.
    if (deadline_ > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         std::max(1L, static_cast<long>(std::ceil(deadline_ * 1000))));
    // The default-sized limit SIZE_MAX would turn negative as curl_off_t, so it is not passed on.
    // An answer that announces no length is still held to the limit by onWrite.
    if (maxAnswer < static_cast<std::size_t>(INT64_MAX))
        // An answer that announces a longer body is refused before any of it is read.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxAnswer));

    if (verb == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // Replaces only the method word in the request; whether a body is sent is decided by the
        // upload options below.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    if (!body.empty()) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        // The known size lets curl send a Content-Length; without it an HTTP/1.1 upload would be
        // chunked.
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    }

    // "Name:" with nothing after it removes a header curl would add on its own.
    curl_slist* list = nullptr;
    // Dropping Expect also avoids waiting for a 100 Continue before a larger body is sent.
    for (const char* suppressed : {"Accept:", "Expect:", "Content-Type:", "Transfer-Encoding:"})
        list = curl_slist_append(list, suppressed);
    for (const auto& [name, value] : headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    // curl keeps the pointer without copying the list, so the owner must live until the transfer
    // is over.
    HeaderList headerList(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

    const CURLcode rc = curl_easy_perform(h);
    // Tested before the general case because a callback that stops the transfer makes curl report
    // a write error, which would give the user the wrong reason.
    if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        throw HTTPError(CURLE_FILESIZE_EXCEEDED, HTTPError::describe(CURLE_FILESIZE_EXCEEDED));
    if (rc != CURLE_OK)
        throw HTTPError(rc, HTTPError::describe(rc), curl_easy_strerror(rc));
    // curl writes this value through a pointer to long, so the status field must keep that type.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // A member of a local is not moved implicitly; without the move the whole body would be
    // copied.
    return std::move(transfer.response);
}

}  // namespace quillmere
