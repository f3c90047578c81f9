/*
 * Makes one blocking HTTP request with libcurl, using a new handle for each call, and gathers the
 * answer in memory. An HTTP error status is not a failure here: it comes back in the reply for the
 * caller to judge, while a transfer that fails throws.
 */
#include "QuillmereTailnet/LocalHTTP.hpp"

#include <memory>

#include <curl/curl.h>

#include "QuillmereTailnet/TailnetNode.hpp"

namespace quillmere {

namespace {

struct EasyClose {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// libcurl may call this several times for one answer, so it appends; returning any other count
// than it was given would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

LocalHTTPReply localHTTP(const std::string& method, const std::string& url, const std::string& body,
                         const std::string& unixSocket, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& headers) {
    // A function-local static is initialised once even when threads arrive together, so the global
    // setup is done before any handle is made.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    std::unique_ptr<CURL, EasyClose> curl(curl_easy_init());
    if (!curl)
        throw TailnetError("curl_easy_init failed");
    LocalHTTPReply reply;
    std::unique_ptr<curl_slist, ListFree> list;
    for (const auto& h : headers)
        list.reset(curl_slist_append(list.release(), h.c_str()));
    if (!body.empty() || method == "POST")
        list.reset(curl_slist_append(list.release(), "Content-Type: application/json"));
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    // Time-outs must work without signals, since signals are process-wide and this may run beside
    // other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The star turns off every proxy, including one set in the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !body.empty()) {
        // libcurl keeps this pointer without copying, so body must live until the transfer ends.
        // The explicit size lets zero bytes through and gives an empty POST a length of 0.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!unixSocket.empty())
        curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, unixSocket.c_str());
    if (list)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK)
        throw TailnetError(curl_easy_strerror(code));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

}  // namespace quillmere
