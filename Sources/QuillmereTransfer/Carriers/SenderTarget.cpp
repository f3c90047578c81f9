/*
 * Stores the library a recorder sends to and turns typed addresses into one normal form. save
 * encodes the target through to_json and writes it to the path given by file; load reads that path
 * back and decodes it through from_json. Both a typed address and a stored one pass through
 * parseURL, which leaves the splitting to libcurl's URL parser. load and parseURL report failure
 * as an absent value, while save lets errors travel to the caller.
 */
#include "QuillmereTransfer/Carriers/SenderTarget.hpp"

#include <fstream>
#include <iterator>
#include <memory>

#include <curl/curl.h>

#include "QuillmereCore/System/PrivateFiles.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereTransfer/Basics/AtomicFile.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"

namespace quillmere {

namespace {

constexpr int defaultPort = 8124;

struct UrlCleanup {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct TextFree {
    void operator()(char* p) const noexcept { curl_free(p); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw)
        return std::nullopt;
    // libcurl allocates the text, so it is owned before the copy is made and freed even if the
    // copy throws.
    std::unique_ptr<char, TextFree> owned(raw);
    return std::string(raw);
}

}  // namespace

std::filesystem::path SenderTarget::file(const std::filesystem::path& dataRoot) {
    return dataRoot / "keys" / "target.json";
}

void SenderTarget::save(const std::filesystem::path& dataRoot) const {
    const auto path = file(dataRoot);
    privateFiles::createDirectories(path.parent_path());
    writeFileAtomically(path, JSONEncoder::box().encode(*this));
}

std::optional<SenderTarget> SenderTarget::load(const std::filesystem::path& dataRoot) {
    std::ifstream in(file(dataRoot), std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    try {
        return JSONDecoder::decode<SenderTarget>(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> SenderTarget::parseURL(std::string_view typed) {
    std::string text = text::trim(typed);
    if (text.empty())
        return std::nullopt;
    if (text.find("://") == std::string::npos)
        text = "http://" + text;

    std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    if (!url)
        return std::nullopt;
    // The flag lets the parser accept schemes libcurl cannot transfer, which leaves the choice of
    // scheme to the test below.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    const auto scheme = part(url.get(), CURLUPART_SCHEME);
    // Only what the HTTP client speaks is an address of a library.
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return std::nullopt;
    const auto host = part(url.get(), CURLUPART_HOST);
    if (!host || host->empty())
        return std::nullopt;
    const auto port = part(url.get(), CURLUPART_PORT);
    return *scheme + "://" + *host + ":" + (port ? *port : std::to_string(defaultPort));
}

void to_json(Json& j, const SenderTarget& target) {
    j = Json{{"library", target.library}, {"url", target.url}};
}

void from_json(const Json& j, SenderTarget& target) {
    target.library = JSONDecoder::required(j, "library").get<Card>();
    const std::string url = JSONDecoder::string(j, "url");
    // A stored address must still be one the client can use.
    if (!SenderTarget::parseURL(url))
        JSONDecoder::badValue("url", url);
    target.url = url;
}

}  // namespace quillmere
