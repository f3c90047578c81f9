/*
 * Answers the requests that recorders send to the library. handle() strips the query, checks the
 * version component and serves the two unsigned routes itself; anything else passes verify(), then
 * recordUse() if a store of used signatures is set, and only then signedRoute(). The Verified
 * value carries the card, the approval and the shared key along that path, so the reply is signed
 * with the key that proved the request. Devices still waiting for approval also pass verify(),
 * which is why the signed routes other than "status" each test the approval themselves.
 */
#include "QuillmereTransfer/Box/BoxService.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/SQL/DiskProblem.hpp"
#include "QuillmereCore/System/PrivateFiles.hpp"
#include "QuillmereCore/Text/Numbers.hpp"
#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"

namespace quillmere::BoxHTTP {

namespace {

const std::string notFoundText = "見つかりません";

/// The whole of a file, for a router that seals in memory.
Bytes readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::system_error(std::make_error_code(std::errc::io_error), "音声を読めません");
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a variable.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::system_error(std::make_error_code(std::errc::io_error), "音声を読めません");
    return bytes;
}

// Without a '?' find() gives npos and the whole target is returned. The result is a view into the
// argument and must not outlive it.
std::string_view withoutQuery(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". With that path the last round starts at
// 6, the length of the path, finds no further slash and ends the loop; this is why the condition
// is <= and not <.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// The pointer leads into the request's own headers and holds only as long as they are unchanged.
// Null means absent, which callers can tell from a header that is present but empty.
const std::string* header(const Request& request, const std::string& name) {
    const auto it = request.headers.find(name);
    return it == request.headers.end() ? nullptr : &it->second;
}

/// What an approved sender is told of a failure here, in words of ours: the file system's and the
/// database's own texts are English and name folders of this computer, which are not the
/// sender's business.
std::string errorText(const std::exception& e) {
    if (dynamic_cast<const TransferError*>(&e))
        return e.what();
    // Asked before the two type tests below, which would give an exception recognised here a more
    // general text and lose the difference between a full disk and one that cannot be written.
    if (const auto problem = DiskProblem::of(e, {}))
        return problem->kind == DiskProblem::Kind::full ? "本体のディスクがいっぱいです"
                                                        : "本体のライブラリに書き込めません";
    if (dynamic_cast<const DBError*>(&e))
        return "本体のライブラリに記録できませんでした";
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return "本体でファイルを保存できませんでした";
    return "うまく受け取れませんでした";
}

Response empty(int status) { return Response(status, {}, Response::octetStream); }

}  // namespace

// Each failed check gives the same empty result, so the caller cannot tell which one it was and
// answers them alike. Key agreement may also throw; handle() treats that as a failed check.
std::optional<Service::Verified> Service::verify(const Request& request, Date now) const {
    // The cheap checks come first: no file is read and no key agreed for a malformed or
    // untimely request.
    const std::string* sender = header(request, "x-quillmere-sender");
    if (!sender || !Card::isID(*sender))
        return std::nullopt;
    const std::string* time = header(request, "x-quillmere-time");
    if (!time)
        return std::nullopt;
    const auto seconds = numbers::parseDouble(*time);
    // NaN has to be stopped here: comparisons with it are false, so it would pass the clock test
    // that follows.
    if (!seconds || !std::isfinite(*seconds))
        return std::nullopt;
    // The difference counts in both directions, so a recorder whose clock runs ahead is treated
    // like one whose clock is behind. A difference of exactly clockSkew still passes.
    if (std::fabs(*seconds - now.secondsSince1970) > clockSkew)
        return std::nullopt;
    const std::string* auth = header(request, "x-quillmere-auth");
    if (!auth)
        return std::nullopt;
    const auto signature = base64::decode(*auth);
    if (!signature)
        return std::nullopt;

    // The approved card wins: pending requests are searched only when there is none under this id.
    // isApproved is fixed before that search, because afterwards a filled card no longer says
    // where it came from.
    std::optional<Card> card = approved ? approved(*sender) : std::nullopt;
    const bool isApproved = card.has_value();
    if (!card) {
        for (auto& pending : box.requests(library.id))
            if (pending.id == *sender) {
                card = std::move(pending);
                break;
            }
    }
    if (!card)
        return std::nullopt;

    // The text must equal what the sender signed byte for byte, so the time goes in as the header
    // spelled it. "100" and "100.0" parse to the same number but give different signatures.
    const std::string text =
        message(request.method, withoutQuery(request.path), *time, request.body);
    const crypto::Digest key = pairKey(library, *card);
    const crypto::Digest expected = crypto::hmacSHA256(key, viewOf(text));
    // Compared in constant time, so that the duration does not tell how many leading bytes were
    // right.
    if (!crypto::constantTimeEqual(*signature, expected))
        return std::nullopt;
    return Verified{std::move(*card), isApproved, key};
}

// Must run only after verify() has accepted this same request and with a store set, since headers,
// decoded values and the store are used without a test. A request with a valid head signature is
// recorded under two names, first the head's as its answer and then the body's as a note; without
// one, the body's name alone is taken as the answer.
UsedSignatures::Take Service::recordUse(const Request& request, const Verified& sender,
                                        Date now) const {
    // verify() has read all three fields already.
    const std::string& id = sender.card.id;
    const std::string& time = *header(request, "x-quillmere-time");
    const double signedAt = numbers::parseDouble(time).value_or(0);
    const auto mac = base64::decode(*header(request, "x-quillmere-auth"));
    // The name comes from the decoded bytes, so it does not depend on how the header text was
    // written.
    const std::string body = bodySignatureName(*mac);
    // A head signature that verifies vouches that this request is fresh: the admission recorded
    // it before the body was read, and it is taken here as that request's answer. A head field
    // that does not verify counts for nothing, and the request is the body signature's alone.
    const std::string* head = header(request, "x-quillmere-head");
    const std::string* nonce = header(request, "x-quillmere-nonce");
    bool headed = false;
    if (head && nonce && isNonce(*nonce)) {
        const auto given = base64::decode(*head);
        // The length put into the text is that of the body that actually arrived, so a head signed
        // for another length does not verify.
        const std::string text = headMessage(request.method, withoutQuery(request.path), time,
                                             request.body.size(), *nonce);
        // An HMAC-SHA256 is 32 bytes long; any other length is ruled out before the comparison.
        headed = given && given->size() == 32 &&
                 crypto::constantTimeEqual(*given, crypto::hmacSHA256(sender.key, viewOf(text)));
    }
    if (!headed)
        return used->take(id, body, signedAt, now, UsedSignatures::Use::answer);
    const auto taken =
        used->take(id, headSignatureName(*nonce), signedAt, now, UsedSignatures::Use::answer);
    // A head that is used or busy ends here, before anything is recorded for the body signature.
    if (taken != UsedSignatures::Take::fresh)
        return taken;
    // The same request without its head fields would be an older recorder's: its body signature
    // is recorded too, so that stripping them gains nothing.
    return used->take(id, body, signedAt, now, UsedSignatures::Use::note);
}

Response Service::handle(const Request& request, Date now) const {
    const auto parts = components(withoutQuery(request.path));
    // A path of slashes alone has no components, and front() may not be called on an empty vector.
    if (parts.empty() || parts.front() != version)
        return Response::error(404, notFoundText);
    const std::vector<std::string> route(parts.begin() + 1, parts.end());

    if (request.method == "GET" && route == std::vector<std::string>{"hello"})
        return Response::json(200, library.card());
    if (request.method == "POST" && route == std::vector<std::string>{"requests"}) {
        try {
            return pairingRequest(request);
        } catch (const std::exception&) {
            // Anyone may send a pairing request: the local error text (which can name folders
            // of this computer) is not for them.
            return Response::error(500, "うまく受け取れませんでした");
        }
    }

    // A stored card that cannot verify anything (a broken or low-order key) fails the check
    // like a wrong signature: the cryptography layer's text is not for whoever sent the request.
    std::optional<Verified> sender;
    try {
        sender = verify(request, now);
    } catch (const std::exception&) {
        sender.reset();
    }
    if (!sender)
        return Response::error(401, "署名を確かめられません");
    // Recording comes before the route runs, so a signature already used is refused before a
    // handler sees the request. The refusal has the same status and text as a failed check, and
    // both it and the busy answer leave without the reply header set below.
    if (used) {
        switch (recordUse(request, *sender, now)) {
        case UsedSignatures::Take::fresh:
            break;
        case UsedSignatures::Take::used:
            return Response::error(401, "署名を確かめられません");
        case UsedSignatures::Take::busy:
            return busyAnswer();
        }
    }

    // Declared outside the try so that an error answer, too, reaches the signing below and the
    // recorder can authenticate it.
    Response response;
    try {
        response = signedRoute(request, route, *sender);
    } catch (const std::exception& e) {
        response = Response::error(500, errorText(e));
    }
    // The request's own signature goes into the reply's, together with the status, which ties the
    // answer to this one request. For a body in a file the digest from sealing is used, so the
    // file need not be read again here.
    const std::string* auth = header(request, "x-quillmere-auth");
    response.headers[std::string(replyHeader)] =
        response.bodyFile ? replySignatureOfHash(sender->key, auth ? *auth : std::string(),
                                                 response.status, response.bodyFile->digest)
                          : replySignature(sender->key, auth ? *auth : std::string(),
                                           response.status, response.body);
    return response;
}

Response Service::signedRoute(const Request& request, const std::vector<std::string>& route,
                              const Verified& sender) const {
    const std::string& method = request.method;
    const Card& card = sender.card;
    // The count is compared before front() is called: a path holding only the version leaves an
    // empty route. Such a request matches nothing and ends in the 404 at the bottom.
    const auto is = [&](std::string_view m, std::size_t count, std::string_view first) {
        return method == m && route.size() == count && route.front() == first;
    };
    const Response notApproved = Response::error(403, "まだペアリングの許可を待っています");

    // The one signed route open to a device that is not yet approved, which can learn here how its
    // pairing stands. For an approved sender the box is not asked about the pairing at all.
    if (is("GET", 1, "status")) {
        const std::string status =
            sender.approved ? "approved" : std::string(toRaw(box.status(card.id, library.id)));
        const auto waiting = Box::files(box.inbox(library.id, card.id), Envelope::fileExtension);
        Status answer{status, static_cast<std::int64_t>(waiting.size()), std::nullopt, {}};
        // Only the first file is looked at, so `oldest` relies on the order in which Box::files()
        // lists them. It stays absent when nothing waits or the creation time cannot be had.
        if (!waiting.empty())
            if (const auto created = Box::creationTime(waiting.front()))
                answer.oldest = Date(*created);
        // The list is the sender's own, by the card that signed this request.
        if (sender.approved && notTaken) {
            // The list is an extra: if it cannot be made, the status still goes out with an empty
            // one.
            try {
                answer.notTaken = notTaken(card.id);
            } catch (const std::exception&) {
                answer.notTaken.clear();
            }
        }
        return Response::json(200, answer);
    }

    if (is("PUT", 2, "envelopes")) {
        if (!sender.approved)
            return notApproved;
        const auto name = envelopeName(route[1]);
        if (!name)
            return Response::error(400, "封筒の名前が正しくありません");
        if (request.body.size() > static_cast<std::size_t>(maxEnvelope))
            return Response::error(413, "大きすぎます");
        std::optional<Envelope::Route> header;
        // A header that cannot be read leaves the optional empty, and the next test answers it
        // like a wrong address.
        try {
            header = Envelope::route(request.body);
        } catch (const std::exception&) {
        }
        // The signature proves who sent the request, not what the envelope says. Both ends must
        // match, or one device could file envelopes in the name of another.
        if (!header || header->to != library.id || header->from != card.id)
            return Response::error(400, "宛先の違う封筒です");
        try {
            box.put(request.body, library.id, card.id, *name);
        } catch (const std::exception& e) {
            return Response::error(500, errorText(e));
        }
        return empty(201);
    }

    if (is("GET", 1, "routes")) {
        if (!sender.approved)
            return notApproved;
        return Response::json(200, routes ? routes() : Routes{});
    }

    if (is("GET", 1, "mirror")) {
        if (!sender.approved)
            return notApproved;
        // Created as an array so that a device with nothing waiting receives an empty list.
        Json names = Json::array();
        for (const auto& item : box.mirrors(library.id, card.id))
            names.push_back(item.url.filename().string());
        return Response::json(200, names);
    }

    if (is("GET", 2, "mirror") || is("DELETE", 2, "mirror")) {
        if (!sender.approved)
            return notApproved;
        // The name has to be checked before it is joined to the folder below, as it comes straight
        // from the request path.
        const auto name = mirrorName(route[1]);
        if (!name)
            return Response::error(400, "写しの名前が正しくありません");
        const auto file = box.mirror(library.id, card.id) / *name;
        // A file that is already gone also gives 204, so a recorder may repeat a delete whose
        // answer it missed.
        if (method == "DELETE") {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
            return empty(204);
        }
        // Only the mirror file itself is served: not a folder under its name, and not what a
        // link planted under its name points at.
        if (!Box::ensureLocal(file))
            return Response::error(404, notFoundText);
        auto data = box.read(file, static_cast<std::size_t>(maxEnvelope));
        if (!data)
            return Response::error(404, notFoundText);
        return Response(200, std::move(*data), Response::octetStream);
    }

    if (is("GET", 1, "access")) {
        if (!sender.approved)
            return notApproved;
        return Response::json(200, remote && remote->access ? remote->access(card.id) : Access{});
    }

    if (is("POST", 1, "commands")) {
        if (!sender.approved)
            return notApproved;
        if (request.body.size() > maxCommand)
            return Response::error(413, "大きすぎます");
        const std::string noEdit = "この機器には手を入れる許可がありません";
        // The order matters: calling an empty std::function throws, so each handler is tested
        // before access() is called. The rights are asked for anew with each command and are not
        // kept here.
        if (!remote || !remote->access || !remote->command || !remote->access(card.id).edit)
            return Response::error(403, noEdit);
        const std::string unreadable = "頼みごとが読めません";
        std::optional<Command> command;
        try {
            const auto opened = Envelope::open(request.body, library, card);
            // An envelope can be correctly sealed by this device and still be of another kind;
            // only the command kind may reach the decoder.
            if (opened.meta.kind != EnvelopeMeta::Kind::command)
                return Response::error(400, unreadable);
            command = JSONDecoder::decode<Command>(ByteView(opened.payload));
        } catch (const std::exception&) {
            return Response::error(400, unreadable);
        }
        // Called outside the try above, so an exception from the handler becomes the 500 of
        // handle() and is not mistaken for an unreadable command.
        const CommandReply reply = remote->command(card.id, *command);
        switch (reply.kind) {
        case CommandReply::Kind::forbidden:
            return Response::error(403, reply.message);
        case CommandReply::Kind::invalid:
            return Response::error(400, reply.message);
        case CommandReply::Kind::accepted:
            return Response::statusBody(202, "accepted");
        }
    }

    if (is("GET", 2, "audio")) {
        if (!sender.approved)
            return notApproved;
        const auto conversation = numbers::parseInt64(route[1]);
        if (!conversation)
            return Response::error(400, "会話の ID が正しくありません");
        if (!remote || !remote->access || !remote->audio || !remote->access(card.id).audio)
            return Response::error(403, "この機器には音声を聞く許可がありません");
        const AudioReply reply = remote->audio(card.id, *conversation);
        switch (reply.kind) {
        case AudioReply::Kind::forbidden:
            return Response::error(403, reply.message);
        case AudioReply::Kind::notFound:
            return Response::error(404, reply.message);
        case AudioReply::Kind::ok:
            break;
        }
        try {
            // There are three ways to seal: bytes already in memory are sealed there, a file is
            // read whole when no answer folder is set, and otherwise the file is sealed into a new
            // file, which keeps long audio out of memory.
            if (reply.file.empty())
                return Response(200, Envelope::seal(reply.audio, reply.meta, library, card),
                                Response::octetStream);
            if (answerFolder.empty())
                return Response(200,
                                Envelope::seal(readFile(reply.file), reply.meta, library, card),
                                Response::octetStream);
            // Sixteen random bytes give 32 hex digits, so answers prepared at the same time do not
            // meet under one name.
            const std::filesystem::path out =
                answerFolder / (std::string(answerPrefix) + crypto::hex(crypto::randomBytes(16)) +
                                "." + std::string(Envelope::fileExtension));
            // Made here each time, as the folder's sweep or the user may have taken it away.
            privateFiles::createDirectories(answerFolder);
            const auto sealed = Envelope::sealFile(reply.file, reply.meta, library, card, out);
            Response response(200, {}, Response::octetStream);
            // The size and digest are those of the sealed file, not of the audio. handle() needs
            // the digest to sign the reply.
            response.bodyFile = std::make_shared<const BodyFile>(out, sealed.size, sealed.digest);
            return response;
        } catch (const std::exception& e) {
            return Response::error(500, errorText(e));
        }
    }

    // A known route with the wrong method or number of components ends here as well. Only senders
    // that passed the signature check get this far.
    return Response::error(404, notFoundText);
}

// Takes an unsigned card, so the checks run from cheap to costly: length, decoding, then id and
// key. A failure in any of them gets the same answer.
Response Service::pairingRequest(const Request& request) const {
    if (request.body.size() > maxPairingCard)
        return unreadableCard();
    Card card;
    try {
        card = JSONDecoder::decode<Card>(ByteView(request.body));
    } catch (const std::exception&) {
        return unreadableCard();
    }
    if (!Card::isID(card.id) || !card.hasUsableKey())
        return unreadableCard();
    // Only the approved card itself is told "approved": a card with the same id but another
    // key is a new device as far as the user is concerned, and must be approved again.
    const std::optional<Card> approvedCard = approved ? approved(card.id) : std::nullopt;
    const bool isApproved = approvedCard && approvedCard->publicKey == card.publicKey;
    // The count is taken before the new card is added: with a limit of n, the request that finds n
    // - 1 waiting is accepted and the one that finds n is refused. An approved card is exempt, so
    // a full list does not keep a paired recorder from asking again.
    if (!isApproved &&
        box.requests(library.id).size() >= static_cast<std::size_t>(maxPendingRequests))
        return tooManyRequests();
    box.request(card, library.id);  // a failure is answered by `handle`
    return Response::statusBody(202, isApproved ? "approved" : "requested");
}

}  // namespace quillmere::BoxHTTP
