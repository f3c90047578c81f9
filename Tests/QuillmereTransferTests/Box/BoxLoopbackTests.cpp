/*
 * These tests run the box client against real HTTP servers on the loopback interface. The first
 * group puts the library's router behind the server and follows a recorder from pairing to
 * uploads, mirrors, commands and audio, then places an impostor and a tampering relay in the way.
 * The second group uses a scripted library that returns any chosen status and body, to show how
 * the client reads odd answers and what it sends. One rule runs through both: an answer to a
 * signed request is used only if its reply signature fits the request, the status and the body.
 */
#include "QuillmereTransfer/Box/BoxClient.hpp"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "../FakeReceiver.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Box/BoxAdmission.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"
#include "Support/Checked.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::FakeReceiver;
using testing::LoopbackServer;
using testing::TempDir;

/// What the library's server does with one request: build the router's request, ask the
/// router with the current time, and write status, content type, extra headers and body.
LoopbackServer::Handler routerHandler(const BoxHTTP::Service& service) {
    // Holds the service by reference, so the service has to outlive the server that runs this
    // handler.
    return [&service](const LoopbackServer::Request& raw) {
        const BoxHTTP::Request request(raw.method, raw.target, raw.headers, raw.body);
        // The real clock is used because the client signs with the current time; a fixed one would
        // push its requests out of the clock window.
        const BoxHTTP::Response response = service.handle(request, Date::now());
        LoopbackServer::Reply reply{
            response.status, {{"Content-Type", response.contentType}}, response.body};
        for (const auto& [name, value] : response.headers)
            reply.headers.emplace_back(name, value);
        return reply;
    };
}

// Everything follows from seq, so a test can rebuild the same value later and compare it with what
// was opened. For seq 2 the start is 1,800,000,240, right after the 120 s of seq 1, and the name
// is chunk-2.
EnvelopeMeta chunkMeta(std::int64_t seq) {
    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::chunk;
    meta.device = "録音機";
    meta.startedAt = Date(1'800'000'000 + 120 * seq);
    meta.seq = seq;
    meta.duration = 120;
    meta.peak = 0.5;
    meta.name = "chunk-" + std::to_string(seq);
    meta.ext = "m4a";
    return meta;
}

// Only the id varies, so two calls with the same id give equal commands.
BoxHTTP::Command titleCommand(std::string id) {
    BoxHTTP::Command c;
    c.id = std::move(id);
    c.kind = BoxHTTP::Command::Kind::title;
    c.conversation = 42;
    c.text = "打ち合わせ";
    c.created = Date(1'800'000'000);
    return c;
}

// Returns the error so that a test can compare it as a value. If nothing is thrown, the failure is
// recorded and a filler error is returned, which lets the test go on. Exceptions of unrelated
// types pass through.
template <class F> TransferError transferErrorOf(F&& f) {
    try {
        f();
    } catch (const TransferError& e) {
        return e;
    }
    ADD_FAILURE() << "no TransferError";
    return TransferError::noBox();
}

const std::string uuids[] = {"11111111-1111-4111-8111-111111111111",
                             "22222222-2222-4222-8222-222222222222",
                             "33333333-3333-4333-8333-333333333333"};

// The members are declared in the order they depend on each other. The server comes last, so it is
// destroyed first and no request can reach a service, box or identity that is already gone.
class BoxLoopbackTests : public ::testing::Test {
protected:
    TempDir dir{"quillmere-loopback"};
    Box box{dir / "box"};
    Identity library = Identity::make("本体の Mac");
    Identity recorder = Identity::make("録音機");
    FakeReceiver receiver;
    BoxHTTP::Service service = receiver.service(box, library);
    LoopbackServer server{routerHandler(service)};
};

// One long story in which each step needs the state left by the one before: unknown, then
// requested, then approved, and only then uploads and everything else.
TEST_F(BoxLoopbackTests, RecorderPairsUploadsAndTalksToItsLibrary) {
    // Hello and the check code, the same on both sides.
    const Card card = BoxClient::hello(server.url(), 10);
    EXPECT_EQ(card, library.card());
    // Made from the card that came over the wire. The library later computes it from the card it
    // received, so equal codes mean that neither card was changed on the way.
    const std::string code = Card::checkCode(card, recorder.card());
    ASSERT_EQ(code.size(), 7u);

    const BoxClient client(server.url(), recorder, card, 20);
    // Not known yet: the library cannot vouch for a 401, and the recorder asks to be paired.
    const auto unknown = transferErrorOf([&] { client.status(); });
    // The text is the client's own wording for the status, not the library's message, because an
    // answer without authentication is not quoted.
    EXPECT_EQ(unknown, TransferError::rejected(401, "HTTP 401"));
    EXPECT_EQ(client.request(), Box::PairingStatus::requested);
    // After asking, the recorder is known well enough to be told its status, but an upload is
    // still turned down with 403. That refusal does carry the library's text.
    EXPECT_EQ(client.status().status, "requested");
    EXPECT_EQ(transferErrorOf([&] { client.put(bytesOf("x"), uuids[0]); }),
              TransferError::rejected(403, "まだペアリングの許可を待っています"));

    // The library's user compares the code and approves.
    const auto requests = box.requests(library.id);
    // An assertion that ends the test, because the lines below read the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Card::checkCode(library.card(), requests[0]), code);
    // The approval is entered twice, in the box that holds the request and in the receiver that
    // stands behind the service.
    box.approve(requests[0], library.id);
    receiver.approve(requests[0]);
    EXPECT_EQ(client.status(), (BoxHTTP::Status{"approved", 0, std::nullopt, {}}));
    // Asking again after approval reports the approval and does not put the recorder back in the
    // queue.
    EXPECT_EQ(client.request(), Box::PairingStatus::approved);

    // Three envelopes, found whole in the inbox.
    std::vector<Bytes> sent;
    for (int i = 0; i < 3; ++i) {
        // Each payload has its own length and fill byte, 10,000 zeros, then 10,001 ones, then
        // 10,002 twos, so a swapped or shortened upload would show.
        sent.push_back(Envelope::seal(Bytes(10'000 + i, static_cast<std::uint8_t>(i)), chunkMeta(i),
                                      recorder, card));
        client.put(quillmere::testing::lastItem(sent), uuids[i]);
    }
    EXPECT_EQ(client.status().waiting, 3);
    for (int i = 0; i < 3; ++i) {
        // The name given to put becomes the file's name in the inbox, with .qmenv added.
        const auto file = box.inbox(library.id, recorder.id) / (uuids[i] + ".qmenv");
        std::ifstream in(file, std::ios::binary);
        // The file is compared byte for byte with the sealed envelope: the box stores what was
        // sent and does not open it.
        EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(in)), {}), sent[i]);
        const auto opened = Envelope::open(sent[i], library, recorder.card());
        EXPECT_EQ(opened.meta, chunkMeta(i));
    }

    // Mirror: list, get, delete.
    EnvelopeMeta mirrorMeta;
    mirrorMeta.kind = EnvelopeMeta::Kind::mirror;
    mirrorMeta.name = "mirror";
    mirrorMeta.ext = "json";
    mirrorMeta.seq = 1;
    // Mirrors go the other way: the library seals and the recorder opens. The two last numbers
    // form the name, padded to six and eight digits, so 4 and 1 become 000004-00000001.qmenv.
    box.putMirror(Envelope::seal(viewOf("{\"batch\":1}"), mirrorMeta, library, recorder.card()),
                  library.id, recorder.id, 4, 1);
    mirrorMeta.seq = 2;
    box.putMirror(Envelope::seal(viewOf("{\"batch\":2}"), mirrorMeta, library, recorder.card()),
                  library.id, recorder.id, 4, 2);
    const auto names = client.mirrors();
    EXPECT_EQ(names, (std::vector<std::string>{"000004-00000001.qmenv", "000004-00000002.qmenv"}));
    const auto batch =
        Envelope::open(client.mirror(quillmere::testing::item(names, 0)), recorder, card);
    EXPECT_EQ(batch.meta.kind, EnvelopeMeta::Kind::mirror);
    EXPECT_EQ(textOf(batch.payload), "{\"batch\":1}");
    // Deleting takes away only the named batch; the second one must still be listed.
    client.deleteMirror(quillmere::testing::item(names, 0));
    EXPECT_EQ(client.mirrors(), std::vector<std::string>{"000004-00000002.qmenv"});

    // Access rights, routes.
    EXPECT_EQ(client.access(), (BoxHTTP::Access{}));
    // The same client sees the new rights on its next call, so they are asked for each time and
    // not kept from the first answer.
    receiver.setAccess(recorder.id, {true, true, true});
    EXPECT_EQ(client.access(), (BoxHTTP::Access{true, true, true}));
    // One route is left empty on purpose: it has to arrive as empty, not as an empty text.
    receiver.setRoutes(
        {"quillmere-hondai.example.ts.net:8124", "https://hs.example", std::nullopt});
    EXPECT_EQ(client.routes(), (BoxHTTP::Routes{"quillmere-hondai.example.ts.net:8124",
                                                "https://hs.example", std::nullopt}));

    // A command is carried out once; sending it again is accepted without effect.
    client.command(titleCommand("5a1e0d3c-0000-4000-8000-000000000001"));
    client.command(titleCommand("5a1e0d3c-0000-4000-8000-000000000001"));
    EXPECT_EQ(receiver.carriedOut(),
              std::vector<BoxHTTP::Command>{titleCommand("5a1e0d3c-0000-4000-8000-000000000001")});

    // Audio whose sealed answer opens.
    EnvelopeMeta audioMeta;
    audioMeta.kind = EnvelopeMeta::Kind::audio;
    audioMeta.name = "42";
    audioMeta.ext = "m4a";
    audioMeta.offset = 12.5;
    // The offset of 12.5 travels inside the sealed envelope and must come out unchanged.
    // Conversation 43 is given no audio, so asking for it ends in 404.
    receiver.setAudio(42, bytesOf("audio bytes"), audioMeta);
    const auto [meta, audio] = client.audio(42);
    EXPECT_EQ(meta, audioMeta);
    EXPECT_EQ(textOf(audio), "audio bytes");
    EXPECT_EQ(transferErrorOf([&] { client.audio(43); }).status(), 404);
}

// Shows that knowing the library's public card is not enough to speak for it. The answers have the
// status and form the client expects, so the missing or made-up reply signature is the only reason
// left to refuse them.
TEST_F(BoxLoopbackTests, ClientRefusesAnImpostorThatReplaysTheCard) {
    receiver.approve(recorder.card());
    receiver.setAccess(recorder.id, {true, true, true});
    // Whoever answers here shows the library's public card, and says yes to everything.
    LoopbackServer impostor([&](const LoopbackServer::Request& r) {
        const std::string path = r.target;
        auto json = [](int status, const std::string& text) {
            return LoopbackServer::Reply{
                status, {{"Content-Type", "application/json; charset=utf-8"}}, bytesOf(text)};
        };
        // The card is public and hello is not signed, so this one answer is accepted. Everything
        // after it depends on a key the impostor does not have.
        if (path == "/v1/hello")
            return json(200, JSONEncoder::box().encode(library.card()));
        if (path == "/v1/status")
            return json(200, R"({"status":"approved","waiting":0})");
        if (path == "/v1/access")
            return json(200, R"({"audio":true,"edit":true,"mirror":true})");
        if (path == "/v1/routes")
            return json(200, R"({"tailnet":"evil.example:8124"})");
        if (path == "/v1/mirror")
            return json(200, R"(["000001-00000001.qmenv"])");
        if (path == "/v1/commands")
            return json(202, R"({"status":"accepted"})");
        // A reply header that is not the library's does not help either.
        return LoopbackServer::Reply{201, {{"X-Quillmere-Reply", std::string(44, 'A')}}, {}};
    });

    const Card card = BoxClient::hello(impostor.url(), 10);
    EXPECT_EQ(card, library.card());  // the card alone proves nothing
    const BoxClient client(impostor.url(), recorder, card, 20);
    // One error for all calls: the client does not say which part of the answer was wrong, and
    // nothing from the body reaches the caller.
    const TransferError refused = TransferError::unreachable("応答を確かめられません");
    // Covers reading, uploading, deleting and commands alike. The pairing request is not among
    // them, because its answer is read without a signature.
    EXPECT_EQ(transferErrorOf([&] { client.status(); }), refused);
    EXPECT_EQ(transferErrorOf([&] { client.put(bytesOf("envelope"), uuids[0]); }), refused);
    EXPECT_EQ(transferErrorOf([&] { client.access(); }), refused);
    EXPECT_EQ(transferErrorOf([&] { client.routes(); }), refused);
    EXPECT_EQ(transferErrorOf([&] { client.mirrors(); }), refused);
    EXPECT_EQ(transferErrorOf([&] { client.mirror("000001-00000001.qmenv"); }), refused);
    EXPECT_EQ(transferErrorOf([&] { client.deleteMirror("000001-00000001.qmenv"); }), refused);
    EXPECT_EQ(transferErrorOf([&] { client.command(titleCommand("c")); }), refused);
    EXPECT_EQ(transferErrorOf([&] { client.audio(1); }), refused);
}

// The requests are genuine and the library really answers them, so the reply signature is real
// too. It stops fitting once the status or the body is changed.
TEST_F(BoxLoopbackTests, ClientRefusesAnswersChangedOnTheWay) {
    receiver.approve(recorder.card());
    // A relay in between that passes the library's authentication on but changes what it says:
    // a refused upload becomes "created", a status gets another count.
    LoopbackServer relay([&](const LoopbackServer::Request& r) {
        std::map<std::string, std::string> headers;
        // Passes on just the protocol's own fields, which the library needs to accept the request.
        // Host and length belong to the single connection and are made anew by the session.
        for (const auto& [name, value] : r.headers)
            if (name.rfind("X-Quillmere-", 0) == 0)
                headers[name] = value;
        const auto answer =
            HTTPSession(10).send(r.method, server.url() + r.target, headers, r.body);
        LoopbackServer::Reply reply{static_cast<int>(answer.status), {}, answer.body};
        // Hands on the library's signature untouched. The session's answer has its field names in
        // lower case, so the lookup uses that spelling.
        if (answer.headers.count("x-quillmere-reply"))
            reply.headers.emplace_back("X-Quillmere-Reply", answer.headers.at("x-quillmere-reply"));
        // Changes the body and leaves the status alone, while the next step changes the status and
        // leaves the body alone. Together they show that the signature covers both.
        if (r.target == "/v1/status")
            reply.body = bytesOf(R"({"status":"approved","waiting":0})");
        if (reply.status == 400)
            reply.status = 201;
        return reply;
    });
    // Two clients with the same identity that differ only in the address, so any difference in
    // their results comes from the relay.
    const BoxClient direct(server.url(), recorder, library.card(), 20);
    const BoxClient relayed(relay.url(), recorder, library.card(), 20);
    // With one envelope waiting the true count is 1, which makes the relay's 0 a real change and
    // not a repetition of the library's answer.
    box.put(bytesOf("waiting"), library.id, recorder.id);
    EXPECT_EQ(direct.status().waiting, 1);
    const TransferError refused = TransferError::unreachable("応答を確かめられません");
    EXPECT_EQ(transferErrorOf([&] { relayed.status(); }), refused);
    // Not an envelope for this library: the library says 400, the relay 201.
    EXPECT_EQ(transferErrorOf([&] { direct.put(bytesOf("junk"), uuids[0]); }).status(), 400);
    // Without the check the recorder would take this upload as stored, although the library had
    // turned it down.
    EXPECT_EQ(transferErrorOf([&] { relayed.put(bytesOf("junk"), uuids[0]); }), refused);
}

/// A library stand-in that answers each request with a scripted status and body, authenticated
/// the way the library does, and remembers what it was asked.
class ScriptedLibrary {
public:
    // The key is made from the library's identity and the recorder's card, so it signs replies
    // that the recorder's client accepts. The handler refers to this object, which therefore must
    // stay where it is while the server runs.
    ScriptedLibrary(const Identity& library, const Card& recorder)
        : key_(BoxHTTP::pairKey(library, recorder)),
          server_([this](const LoopbackServer::Request& r) { return answer(r); }) {}

    // Sets the answer for all requests from now on, until the next script. With authenticate false
    // the reply goes out without a signature, as from someone who does not hold the key.
    void script(int status, std::string body, bool authenticate = true) {
        std::lock_guard guard(lock_);
        status_ = status;
        body_ = bytesOf(body);
        authenticate_ = authenticate;
    }
    // For bodies that are not text, such as sealed envelopes. These answers are signed, so an
    // earlier unsigned script does not carry over.
    void scriptBytes(int status, Bytes body) {
        std::lock_guard guard(lock_);
        status_ = status;
        body_ = std::move(body);
        authenticate_ = true;
    }
    // Returns a copy made under the lock, so a later request cannot change what a test is looking
    // at.
    LoopbackServer::Request last() {
        std::lock_guard guard(lock_);
        return last_;
    }
    std::string url() const { return server_.url(); }
    int requestCount() const { return server_.requestCount(); }

private:
    // Records the request and builds the answer under one lock, so status, body and signing always
    // come from the same script.
    LoopbackServer::Reply answer(const LoopbackServer::Request& r) {
        std::lock_guard guard(lock_);
        last_ = r;
        LoopbackServer::Reply reply{status_, {}, body_};
        std::string auth;
        for (const auto& [name, value] : r.headers)
            if (name == "X-Quillmere-Auth")
                auth = value;
        // The signature takes in the request's own X-Quillmere-Auth, which ties a reply to one
        // request. A request without that field, such as hello or a pairing request, gets no
        // signature whatever was scripted.
        if (authenticate_ && !auth.empty())
            reply.headers.emplace_back("X-Quillmere-Reply",
                                       BoxHTTP::replySignature(key_, auth, status_, body_));
        return reply;
    }

    crypto::Digest key_;
    std::mutex lock_;
    int status_ = 200;
    Bytes body_;
    bool authenticate_ = true;
    LoopbackServer::Request last_;
    // Declared last so that the script and the lock exist before the first request can arrive, and
    // are still there until the server has stopped.
    LoopbackServer server_;
};

// The client takes its address from the scripted library, so it has to be declared after it.
class BoxClientTests : public ::testing::Test {
protected:
    Identity library = Identity::make("本体");
    Identity recorder = Identity::make("録音機");
    ScriptedLibrary scripted{library, recorder.card()};
    BoxClient client{scripted.url(), recorder, library.card(), 10};
};

// An authenticated 404 counts as an answer here and yields the default rights, which are none. The
// 403 that follows shows that other refusals are still raised as errors.
TEST_F(BoxClientTests, AccessAnswered404MeansNoRights) {
    scripted.script(404, R"({"error":"見つかりません"})");
    EXPECT_EQ(client.access(), (BoxHTTP::Access{}));
    scripted.script(403, R"({"error":"まだペアリングの許可を待っています"})");
    EXPECT_EQ(transferErrorOf([&] { client.access(); }),
              TransferError::rejected(403, "まだペアリングの許可を待っています"));
}

// Only an object with status as its one field is believed. An unknown word, a missing field, an
// extra field, a list or an empty body all fall back to requested, so a garbled answer never
// counts as an approval.
TEST_F(BoxClientTests, PairingAnswerDecidesTheStatus) {
    struct Case {
        std::string body;
        Box::PairingStatus expected;
    };
    const Case cases[] = {
        {R"({"status":"approved"})", Box::PairingStatus::approved},
        {R"({"status":"none"})", Box::PairingStatus::none},
        {R"({"status":"requested"})", Box::PairingStatus::requested},
        {R"({"status":"other"})", Box::PairingStatus::requested},
        {R"({})", Box::PairingStatus::requested},
        {R"(["approved"])", Box::PairingStatus::requested},
        {R"({"status":"approved","n":1})", Box::PairingStatus::requested},
        {"", Box::PairingStatus::requested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Left unsigned on purpose: the client reads this answer without authentication.
        scripted.script(202, c.body, false);
        EXPECT_EQ(client.request(), c.expected);
    }
    // This is the request of the last case; the loop sends the same one each time.
    const auto sent = scripted.last();  // checked: a copy the fake server keeps
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/requests");
    EXPECT_EQ(JSONDecoder::decode<Card>(ByteView(sent.body)), recorder.card());
    // A pairing request is unsigned, so no X-Quillmere field may appear in it. The card in the
    // body is all it says about the recorder.
    for (const auto& [name, value] : sent.headers)
        EXPECT_TRUE(name == "Host" || name == "Content-Length") << name;
}

// The library's words are used only if the body is an object with a single text field named error.
// Anything else, even one extra field, gives the plain status, so for 403 the text is HTTP 403.
TEST_F(BoxClientTests, RejectionsCarryTheLibrarysTextOrTheStatus) {
    struct Case {
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {R"({"error":"まだペアリングの許可を待っています"})", "まだペアリングの許可を待っています"},
        {"", "HTTP 403"},
        {"<html>", "HTTP 403"},
        {R"({"error":5})", "HTTP 403"},
        {R"({"error":"x","code":1})", "HTTP 403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The reply is signed in every case, so the differences come from the form of the body
        // alone.
        scripted.script(403, c.body);
        EXPECT_EQ(transferErrorOf([&] { client.routes(); }), TransferError::rejected(403, c.text));
    }
}

// Three kinds of unsigned answer are treated in three ways: a success is refused, a 401 is
// reported without its text, and hello is accepted.
TEST_F(BoxClientTests, AnswersWithoutValidAuthenticationAreNotUsed) {
    scripted.script(200, R"({"status":"approved","waiting":0})", false);
    EXPECT_EQ(transferErrorOf([&] { client.status(); }),
              TransferError::unreachable("応答を確かめられません"));
    // A 401 cannot be authenticated by a library that does not know the sender: whoever sent
    // it, its words are not taken.
    scripted.script(401, R"({"error":"署名を確かめられません"})", false);
    EXPECT_EQ(transferErrorOf([&] { client.status(); }), TransferError::rejected(401, "HTTP 401"));
    // Unsigned routes carry none.
    scripted.script(200, JSONEncoder::box().encode(library.card()), false);
    EXPECT_EQ(BoxClient::hello(scripted.url(), 5), library.card());
}

// Takes the request as it went over the wire and gives it to the library's own checks, so client
// and library are shown to agree on what is signed.
TEST_F(BoxClientTests, SignsThePathItRequestsAndSendsNoOtherHeader) {
    const std::string name = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // An empty body with 201 is a complete answer to an upload; the signature covers the empty
    // body as well.
    scripted.scriptBytes(201, {});
    client.put(bytesOf("sealed"), name);
    auto sent = scripted.last();  // checked: a copy the fake server keeps
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.target, "/v1/envelopes/" + name + ".qmenv");
    // The library's own check accepts the signature over that path.
    TempDir dir;
    FakeReceiver receiver;
    receiver.approve(recorder.card());
    const auto service = receiver.service(Box(dir.path()), library);
    // Checked against the target and body as received, so a path changed between signing and
    // sending would fail here.
    EXPECT_TRUE(service.verify(BoxHTTP::Request(sent.method, sent.target, sent.headers, sent.body),
                               Date::now()));
    // Its head passes the check made before the body is read, once.
    BoxHTTP::UsedSignatures nonces;
    // Same fields, but without the body: the head has to be sound on its own. The second check of
    // it is a replay because both share one record.
    const BoxHTTP::Request head(sent.method, sent.target, sent.headers, {});
    EXPECT_EQ(BoxHTTP::checkHead(service, head, Date::now(), &nonces), BoxHTTP::HeadCheck::good);
    EXPECT_EQ(BoxHTTP::checkHead(service, head, Date::now(), &nonces),
              BoxHTTP::HeadCheck::replayed);

    scripted.script(200, R"({"status":"approved","waiting":0})");
    client.status();
    sent = scripted.last();  // checked: a copy the fake server keeps
    std::vector<std::string> names;
    for (const auto& [n, value] : sent.headers)
        names.push_back(n);
    // Sorted because the order of header fields carries no meaning; only the set of names is
    // compared.
    std::sort(names.begin(), names.end());
    // There is no Content-Length because this request has no body. A new header field added to the
    // client would fail here.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Quillmere-Auth", "X-Quillmere-Head",
                                               "X-Quillmere-Nonce", "X-Quillmere-Sender",
                                               "X-Quillmere-Time"}));
    EXPECT_TRUE(sent.body.empty());
    EXPECT_TRUE(service.verify(BoxHTTP::Request(sent.method, sent.target, sent.headers, sent.body),
                               Date::now()));
}

// A signed answer is not the end of the checks: the envelope inside has to be of the audio kind
// and sealed by the paired library.
TEST_F(BoxClientTests, AudioOpensOnlyAnAudioEnvelope) {
    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::mirror;
    meta.name = "42";
    meta.ext = "m4a";
    // Signed, sealed by the right library and named 42, so the kind is the only thing wrong with
    // it.
    scripted.scriptBytes(200, Envelope::seal(viewOf("x"), meta, library, recorder.card()));
    EXPECT_EQ(transferErrorOf([&] { client.audio(42); }),
              TransferError::badEnvelope("音声の封筒ではありません"));
    EXPECT_EQ(scripted.last().target, "/v1/audio/42");  // checked: a copy the fake server keeps
    // Sealed by someone else: the envelope's own check refuses it.
    meta.kind = EnvelopeMeta::Kind::audio;
    scripted.scriptBytes(200,
                         Envelope::seal(viewOf("x"), meta, Identity::make("別"), recorder.card()));
    // The negative number shows as well that the id goes into the path as it is, giving
    // /v1/audio/-7.
    EXPECT_EQ(transferErrorOf([&] { client.audio(-7); }).kind(),
              TransferError::Kind::unknownSender);
    EXPECT_EQ(scripted.last().target, "/v1/audio/-7");  // checked: a copy the fake server keeps
}

// Names from the library end up in request paths, so they are checked twice: unfit ones are
// dropped from the list, and mirror and deleteMirror check the name they are given again.
TEST_F(BoxClientTests, MirrorNamesFromTheAnswerAreCheckedBeforeUse) {
    scripted.script(200, R"(["000001-00000001.qmenv","../../keys/sender.json","000002-00000001"])");
    // The path with dots is dropped without an error and the rest of the list stays usable. A name
    // without .qmenv passes, so the ending is not required.
    EXPECT_EQ(client.mirrors(),
              (std::vector<std::string>{"000001-00000001.qmenv", "000002-00000001"}));
    const int before = scripted.requestCount();
    // The second name starts much like a real one and then leaves the folder, so looking at the
    // beginning alone would not be enough.
    for (const char* bad : {"../../keys/sender.json", "000001-0000001/../x", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(transferErrorOf([&] { client.mirror(bad); }).kind(),
                  TransferError::Kind::badEnvelope);
        EXPECT_EQ(transferErrorOf([&] { client.deleteMirror(bad); }).kind(),
                  TransferError::Kind::badEnvelope);
    }
    // The count has not moved, so the bad names were refused before any request was sent.
    EXPECT_EQ(scripted.requestCount(), before);
}

// If no answer comes at all, the caller sees the HTTP client's own error and not a TransferError,
// and can tell an unreachable server from one that refused.
TEST_F(BoxClientTests, TransportFailuresAreTheHTTPClientsErrors) {
    int port;
    {
        LoopbackServer closed(
            [](const LoopbackServer::Request&) { return LoopbackServer::Reply{}; });
        // The server is gone at the end of this block, which leaves a port number where nothing
        // listens any more.
        port = closed.port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_THROW(BoxClient::hello(url, 2), HTTPError);
    EXPECT_THROW(BoxClient(url, recorder, library.card(), 2).status(), HTTPError);
}

// The key text in the card cannot be read, so no shared key can be made. The error names the
// card's id.
TEST_F(BoxClientTests, BrokenLibraryCardFailsBeforeAnythingIsSent) {
    Card broken = library.card();
    broken.publicKey = "***";
    // Building the client and calling it are both inside the lambda, so the test holds whichever
    // of the two raises the error.
    EXPECT_EQ(transferErrorOf([&] { BoxClient(scripted.url(), recorder, broken, 5).status(); }),
              TransferError::badCard(broken.id));
    EXPECT_EQ(scripted.requestCount(), 0);
}

}  // namespace
}  // namespace quillmere
