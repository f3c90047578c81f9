#include "QuillmereSupport/UpdateFeed.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "QuillmereCore/Json.hpp"
#include "QuillmereTransfer/Base64.hpp"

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

bool isNumber(const std::string& text) {
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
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
    const auto left = pieces(a);
    const auto right = pieces(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::string l = i < left.size() ? left[i] : "0";
        const std::string r = i < right.size() ? right[i] : "0";
        if (isNumber(l) && isNumber(r)) {
            const auto x = std::stoll(l), y = std::stoll(r);
            if (x != y)
                return x > y;
        } else if (l != r) {
            return l > r;
        }
    }
    return false;
}

}  // namespace quillmere
