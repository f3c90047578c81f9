#include "QuillmereTransfer/Box/BoxClient.hpp"

#include <algorithm>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"

namespace quillmere {

namespace {

std::string join(const std::string& base, std::string_view path) {
    std::string url = base;
    if (url.empty() || url.back() != '/')
        url += '/';
    url += path;
    return url;
}

/// The body as a JSON object whose values are all strings; absent otherwise.
std::optional<std::map<std::string, std::string>> stringObject(const Bytes& body) {
    const auto parsed = json::parse(textOf(body));
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    std::map<std::string, std::string> values;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (!it.value().is_string())
            return std::nullopt;
        values[it.key()] = it.value().get<std::string>();
    }
    return values;
}

/// Passes 2xx answers; anything else is the library's refusal.
void check(const HTTPSession::Response& answer) {
    if (answer.status <= 0)
        throw TransferError::unreachable("答えが読めません");
    if (answer.status >= 200 && answer.status <= 299)
        return;
    const int status = static_cast<int>(answer.status);
    std::string text = "HTTP " + std::to_string(status);
    if (const auto values = stringObject(answer.body))
        if (const auto it = values->find("error"); it != values->end())
            text = it->second;
    throw TransferError::rejected(status, text);
}

std::string mirrorPath(const std::string& name) {
    // The name comes from the library's answer: only a mirror file name may enter the path.
    if (!BoxHTTP::mirrorName(name))
        throw TransferError::badEnvelope("写しの名前が正しくありません");
    return "v1/mirror/" + name;
}

}  // namespace

BoxClient::BoxClient(std::string base, Identity identity, Card library, double timeout,
                     std::optional<double> deadline)
    : base_(std::move(base)), identity_(std::move(identity)), library_(std::move(library)),
      session_(timeout, deadline.value_or(std::max(requestTimeout, timeout))) {}

Card BoxClient::hello(const std::string& url, double timeout) {
    const auto answer =
        HTTPSession(timeout, timeout).send("GET", join(url, "v1/hello"), {}, {}, maxJSONAnswer);
    check(answer);
    Card card = JSONDecoder::decode<Card>(ByteView(answer.body));
    // Only a card that can be paired with is taken: its id becomes a folder name on the
    // library, and a key of low order would make every signature with it forgeable.
    if (!Card::isID(card.id) || !card.hasUsableKey())
        throw TransferError::badCard(card.id);
    return card;
}

HTTPSession::Response BoxClient::send(std::string_view method, std::string_view path,
                                      const Bytes& body, bool sign, std::size_t maxAnswer) const {
    std::map<std::string, std::string> headers;
    if (sign) {
        const std::string signedPath = "/" + std::string(path);
        headers =
            BoxHTTP::signedHeaders(identity_, library_, method, signedPath, body, Date::now());
        // The head is signed on its own too, so that the library can tell it from a stranger's
        // copy before it takes the body in.
        headers.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(identity_, library_), method, signedPath,
                                          headers.at(std::string(BoxHTTP::timeHeader)),
                                          body.size()));
    }
    auto answer = session_.send(method, join(base_, path), headers, body, maxAnswer);
    if (answer.status <= 0)
        throw TransferError::unreachable("答えが読めません");
    // An overloaded server answers before it verifies anything, so its answer carries no
    // signature; believing it costs nothing, since all it makes the recorder do is try again.
    // Its words, though, could be anybody's on the way: they are dropped, and the recorder
    // says what the status means in its own.
    if (sign && (answer.status == 401 || answer.status == 503)) {
        answer.body.clear();
    } else if (sign) {
        const auto reply = answer.headers.find("x-quillmere-reply");
        const std::string& auth = headers.at(std::string(BoxHTTP::authHeader));
        if (reply == answer.headers.end() ||
            !BoxHTTP::checkReply(BoxHTTP::pairKey(identity_, library_), auth,
                                 static_cast<int>(answer.status), answer.body, reply->second))
            throw TransferError::unreachable("応答を確かめられません");
    }
    return answer;
}

Box::PairingStatus BoxClient::request() const {
    const auto answer =
        send("POST", "v1/requests", JSONEncoder::box().data(identity_.card()), false);
    check(answer);
    if (const auto values = stringObject(answer.body)) {
        const auto it = values->find("status");
        if (it != values->end() && it->second == "none")
            return Box::PairingStatus::none;
        if (it != values->end() && it->second == "approved")
            return Box::PairingStatus::approved;
    }
    return Box::PairingStatus::requested;
}

BoxHTTP::Status BoxClient::status() const {
    const auto answer = send("GET", "v1/status", {}, true);
    check(answer);
    return JSONDecoder::decode<BoxHTTP::Status>(ByteView(answer.body));
}

void BoxClient::put(const Bytes& envelope, const std::string& name) const {
    const auto answer = send("PUT", "v1/envelopes/" + name + ".qmenv", envelope, true);
    check(answer);
    // The sender deletes its copy on this answer: only the library's "stored" (201) may mean
    // that the envelope is safe on the other side.
    if (answer.status != 201)
        throw TransferError::rejected(static_cast<int>(answer.status),
                                      "HTTP " + std::to_string(answer.status));
}

BoxHTTP::Routes BoxClient::routes() const {
    const auto answer = send("GET", "v1/routes", {}, true);
    check(answer);
    return JSONDecoder::decode<BoxHTTP::Routes>(ByteView(answer.body));
}

std::vector<std::string> BoxClient::mirrors() const {
    const auto answer = send("GET", "v1/mirror", {}, true);
    check(answer);
    const auto names = JSONDecoder::parse(ByteView(answer.body)).get<std::vector<std::string>>();
    std::vector<std::string> valid;
    for (const auto& name : names)
        if (BoxHTTP::mirrorName(name))
            valid.push_back(name);
    return valid;
}

Bytes BoxClient::mirror(const std::string& name) const {
    auto answer =
        send("GET", mirrorPath(name), {}, true, static_cast<std::size_t>(BoxHTTP::maxEnvelope));
    check(answer);
    return std::move(answer.body);
}

void BoxClient::deleteMirror(const std::string& name) const {
    check(send("DELETE", mirrorPath(name), {}, true));
}

BoxHTTP::Access BoxClient::access() const {
    const auto answer = send("GET", "v1/access", {}, true);
    if (answer.status == 404)
        return {};
    check(answer);
    return JSONDecoder::decode<BoxHTTP::Access>(ByteView(answer.body));
}

std::pair<EnvelopeMeta, Bytes> BoxClient::audio(std::int64_t conversation) const {
    auto answer = send("GET", "v1/audio/" + std::to_string(conversation), {}, true,
                       static_cast<std::size_t>(BoxHTTP::maxEnvelope));
    check(answer);
    auto opened = Envelope::open(answer.body, identity_, library_);
    if (opened.meta.kind != EnvelopeMeta::Kind::audio)
        throw TransferError::badEnvelope("音声の封筒ではありません");
    return {std::move(opened.meta), std::move(opened.payload)};
}

void BoxClient::command(const BoxHTTP::Command& command) const {
    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::command;
    meta.device = "";
    meta.seq = 0;
    meta.name = "command";
    meta.ext = "json";
    const Bytes envelope =
        Envelope::seal(JSONEncoder::box().data(command), meta, identity_, library_);
    check(send("POST", "v1/commands", envelope, true));
}

}  // namespace quillmere
