#include "QuillmereSupport/UpdateFeed.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/Basics/Base64.hpp"

namespace quillmere {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

std::vector<std::string> pieces(std::string_view version) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start <= version.size()) {
        const auto end = std::min(version.find('.', start), version.size());
        result.emplace_back(version.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// -1, 0 or 1 as run `a` is older than, the same as or newer than run `b`. Digit runs compare by
/// value (of any length), text runs by their bytes, and a digit run is older than a text run.
int compareRuns(std::string_view a, std::string_view b) {
    const bool numberA = isDigit(a.front()), numberB = isDigit(b.front());
    if (numberA != numberB)
        return numberA ? -1 : 1;
    if (numberA) {
        a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
        b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
    }
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

/// A piece between dots, cut into runs of digits and runs of anything else: "10rc2" gives
/// "10", "rc", "2".
std::vector<std::string_view> runs(std::string_view piece) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (start < piece.size()) {
        std::size_t end = start + 1;
        while (end < piece.size() && isDigit(piece[end]) == isDigit(piece[start]))
            ++end;
        result.push_back(piece.substr(start, end - start));
        start = end;
    }
    return result;
}

/// Pieces compare run by run; when one piece is the other's beginning, the longer is newer
/// ("0b" after "0").
int comparePieces(std::string_view a, std::string_view b) {
    const auto left = runs(a), right = runs(b);
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        if (const int order = compareRuns(left[i], right[i]); order != 0)
            return order;
    }
    return left.size() == right.size() ? 0 : left.size() < right.size() ? -1 : 1;
}

bool isHexDigest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isdigit(c) || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

bool UpdateFeed::checkSignature(ByteView message, ByteView signature, ByteView publicKey) {
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

std::optional<UpdateFeed> UpdateFeed::verify(std::string_view document, ByteView publicKey) {
    const auto outer = json::parse(document);
    if (!outer || !outer->is_object())
        return std::nullopt;
    const auto payloadField = outer->find("payload");
    const auto signatureField = outer->find("signature");
    if (payloadField == outer->end() || signatureField == outer->end() ||
        !payloadField->is_string() || !signatureField->is_string())
        return std::nullopt;
    const auto payload = base64::decode(payloadField->get<std::string>());
    const auto signature = base64::decode(signatureField->get<std::string>());
    if (!payload || !signature || !checkSignature(*payload, *signature, publicKey))
        return std::nullopt;
    const auto offer = json::parse(textOf(*payload));
    if (!offer || !offer->is_object())
        return std::nullopt;
    UpdateFeed feed;
    for (auto [key, field] : {std::pair{"version", &feed.version}, std::pair{"url", &feed.url},
                              std::pair{"sha256", &feed.sha256}}) {
        const auto it = offer->find(key);
        if (it == offer->end() || !it->is_string() || it->get<std::string>().empty())
            return std::nullopt;
        *field = it->get<std::string>();
    }
    std::transform(feed.sha256.begin(), feed.sha256.end(), feed.sha256.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!isHexDigest(feed.sha256))
        return std::nullopt;
    return feed;
}

bool UpdateFeed::isNewer(std::string_view a, std::string_view b) {
    // Every piece pair is compared by one rule, so the order is total: a version is never newer
    // than itself, and newer-than runs through any chain of versions without a loop.
    const auto left = pieces(a);
    const auto right = pieces(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::string_view l = i < left.size() ? std::string_view(left[i]) : "0";
        const std::string_view r = i < right.size() ? std::string_view(right[i]) : "0";
        if (const int order = comparePieces(l, r); order != 0)
            return order > 0;
    }
    return false;
}

}  // namespace quillmere
