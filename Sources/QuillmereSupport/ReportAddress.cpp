/*
 * Judges an address by the pieces libcurl's URL parser finds in it, not by matching text. Each
 * lookup parses the address afresh and gives one piece or nothing, and the final check refuses the
 * address when either its scheme or its host is absent.
 */
#include "QuillmereSupport/ReportAddress.hpp"

#include <curl/curl.h>

#include <memory>

#include "QuillmereCore/System/Loopback.hpp"

namespace quillmere::ReportAddress {

namespace {

struct URLFree {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct TextFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};

std::optional<std::string> part(const std::string& address, CURLUPart which) {
    std::unique_ptr<CURLU, URLFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // libcurl allocates this text, so it must go back through curl_free; the owner below does that
    // even if copying the text throws.
    char* raw = nullptr;
    if (curl_url_get(url.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr)
        return std::nullopt;
    std::unique_ptr<char, TextFree> text(raw);
    return std::string(text.get());
}

bool isLoopback(const std::string& host) { return host == "localhost" || isLoopbackAddress(host); }

}  // namespace

std::optional<std::string> host(const std::string& address) {
    auto h = part(address, CURLUPART_HOST);
    if (!h || h->empty())
        return std::nullopt;
    return h;
}

bool isAllowed(const std::string& address) {
    const auto scheme = part(address, CURLUPART_SCHEME);
    const auto h = host(address);
    if (!scheme || !h)
        return false;
    if (*scheme == "https")
        return true;
    return *scheme == "http" && isLoopback(*h);
}

}  // namespace quillmere::ReportAddress
