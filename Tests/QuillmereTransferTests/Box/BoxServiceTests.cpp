/*
 * Drives the box service with whole requests at a constant clock and checks the status, body,
 * headers and files that result. The fixture supplies a temporary box, a library and three devices
 * with different standing: approved, pending and unknown. Requests are signed for the library's
 * card, go through handle, and come back with a reply header that is checked against the request's
 * own signature. Later tests call verify and admission directly, and attach a record of used
 * signatures, which they close and reopen to imitate a restart.
 */
#include "QuillmereTransfer/Box/BoxService.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../FakeReceiver.hpp"
#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Box/BoxAdmission.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Box/UsedSignatures.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::FakeReceiver;
using testing::signedRequest;
using testing::TempDir;

// Signing and handling share this instant, so the clock check gives the same result whenever the
// tests run.
const Date now(1'800'000'000);
const std::string uuidName = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The kind is what the tests vary; name and extension are filler, apart from the audio test, which
// sets its own and expects them back unchanged.
EnvelopeMeta metaOf(EnvelopeMeta::Kind kind) {
    EnvelopeMeta meta;
    meta.kind = kind;
    meta.name = kind == EnvelopeMeta::Kind::command ? "command" : "x";
    meta.ext = "json";
    return meta;
}

// The kind can be overridden so that a valid command can be sealed under the wrong kind, which the
// service has to refuse.
Bytes commandEnvelope(const Identity& from, const Card& to, const BoxHTTP::Command& command,
                      EnvelopeMeta::Kind kind = EnvelopeMeta::Kind::command) {
    return Envelope::seal(JSONEncoder::box().data(command), metaOf(kind), from, to);
}

// Everything but the id is constant, so two calls with the same id give equal commands. The
// comparison with the carried out commands relies on that.
BoxHTTP::Command command(std::string id) {
    BoxHTTP::Command c;
    c.id = std::move(id);
    c.kind = BoxHTTP::Command::Kind::title;
    c.conversation = 7;
    c.text = "新しい題";
    c.created = Date(1'799'999'000);
    return c;
}

// The recorder is approved through the receiver, pending has only a request lying in the box, and
// the stranger is known to neither. Tests that need a second approved device approve the stranger
// themselves.
class BoxServiceTests : public ::testing::Test {
protected:
    BoxServiceTests() {
        receiver.approve(recorder.card());
        box.request(pending.card(), library.id);
    }

    BoxHTTP::Response send(const BoxHTTP::Request& request) { return service.handle(request, now); }
    // Signs for the library's card at the shared instant, so what a test sees comes from the route
    // or the sender's standing and not from the clock.
    BoxHTTP::Response sendAs(const Identity& who, std::string method, std::string target,
                             Bytes body = {}) {
        return send(signedRequest(who, library.card(), std::move(method), std::move(target),
                                  std::move(body), now));
    }
    // Without headers the request has no sender, time or signature, which is how the hello and
    // pairing routes are meant to be reached.
    BoxHTTP::Response sendUnsigned(std::string method, std::string target, Bytes body = {}) {
        return send(BoxHTTP::Request(method, std::move(target), {}, std::move(body)));
    }
    /// Whether the answer carries a valid authentication for the request.
    bool authenticated(const BoxHTTP::Request& request, const BoxHTTP::Response& response,
                       const Identity& who) {
        // The reply header is looked up as the service spells it, while request headers are looked
        // up in lower case.
        const auto it = response.headers.find("X-Quillmere-Reply");
        if (it == response.headers.end())
            return false;
        // The check covers the request's signature, the status and the body together, so an answer
        // cannot be matched to another request. The lookup with at throws for an unsigned request,
        // so call this for signed ones only.
        return BoxHTTP::checkReply(BoxHTTP::pairKey(who, library.card()),
                                   request.headers.at("x-quillmere-auth"), response.status,
                                   response.body, it->second);
    }

    // The order of these members matters: the service is built last, from the receiver, the box
    // and the library, and is destroyed first, before the box and its folder go away.
    TempDir dir{"quillmere-router"};
    Box box{dir / "box"};
    Identity library = Identity::make("本体", Date(1'700'000'000));
    Identity recorder = Identity::make("録音機", Date(1'700'000'000));
    Identity pending = Identity::make("申し込み中", Date(1'700'000'000));
    Identity stranger = Identity::make("知らない機器", Date(1'700'000'000));
    FakeReceiver receiver;
    BoxHTTP::Service service = receiver.service(box, library);
};

TEST_F(BoxServiceTests, AnswersEveryFailureRowWithItsStatusAndText) {
    // The recorder sends both of these envelopes under its own good signature. One is addressed to
    // another device and the other was sealed by another device, so only the envelope's own header
    // can give them away.
    const Bytes toOther =
        Envelope::seal(viewOf("a"), metaOf(EnvelopeMeta::Kind::chunk), recorder, stranger.card());
    const Bytes fromOther =
        Envelope::seal(viewOf("a"), metaOf(EnvelopeMeta::Kind::chunk), stranger, library.card());
    // Mirror is the only right granted, so the audio and command rows reach their own refusals
    // instead of succeeding.
    receiver.setAccess(recorder.id, {true, false, false});
    const Bytes goodCommand = commandEnvelope(recorder, library.card(), command("c1"));

    enum class Who { none, approved, pending, stranger };
    // One row is one request with its expected answer. The same target may appear with different
    // senders, because who asks decides how far the request gets.
    struct Case {
        const char* what;
        Who who;
        std::string method, target;
        Bytes body;
        int status;
        std::string error;  // empty: no error body expected
    };
    const std::string notFound = "見つかりません";
    const std::string unsigned401 = "署名を確かめられません";
    const std::string notApproved = "まだペアリングの許可を待っています";
    // The rows also pin the order of the checks. A path outside v1 is 404 before any signature is
    // looked at; inside v1 a missing signature is 401 even for an unknown route. Approval comes
    // before the details, so a pending sender asking for audio "twelve" gets 403, while the
    // approved recorder gets 400 for it, ahead of the missing audio right. 9223372036854775808 is
    // one more than a signed 64-bit integer holds. Deleting a missing mirror is 204, so a repeated
    // delete succeeds.
    const Case cases[] = {
        {"empty target", Who::none, "GET", "", {}, 404, notFound},
        {"slash", Who::none, "GET", "/", {}, 404, notFound},
        {"question mark", Who::none, "GET", "?", {}, 404, notFound},
        {"other version", Who::none, "GET", "/v2/hello", {}, 404, notFound},
        {"v1 unsigned", Who::none, "GET", "/v1", {}, 401, unsigned401},
        {"v1 signed", Who::approved, "GET", "/v1", {}, 404, notFound},
        {"hello below", Who::none, "GET", "/v1/hello/x", {}, 401, unsigned401},
        {"head hello", Who::none, "HEAD", "/v1/hello", {}, 401, unsigned401},
        {"post hello", Who::none, "POST", "/v1/hello", {}, 401, unsigned401},
        {"get requests", Who::none, "GET", "/v1/requests", {}, 401, unsigned401},
        {"status unsigned", Who::none, "GET", "/v1/status", {}, 401, unsigned401},
        {"stranger", Who::stranger, "GET", "/v1/status", {}, 401, unsigned401},
        {"unknown route", Who::approved, "GET", "/v1/nothing", {}, 404, notFound},
        {"put without name", Who::approved, "PUT", "/v1/envelopes", {}, 404, notFound},
        {"get envelopes", Who::approved, "GET", "/v1/envelopes/" + uuidName, {}, 404, notFound},
        {"status of pending", Who::pending, "GET", "/v1/status", {}, 200, ""},
        {"pending upload", Who::pending, "PUT", "/v1/envelopes/" + uuidName, {}, 403, notApproved},
        {"pending routes", Who::pending, "GET", "/v1/routes", {}, 403, notApproved},
        {"pending mirror list", Who::pending, "GET", "/v1/mirror", {}, 403, notApproved},
        {"pending mirror", Who::pending, "GET", "/v1/mirror/x", {}, 403, notApproved},
        {"pending mirror delete", Who::pending, "DELETE", "/v1/mirror/x", {}, 403, notApproved},
        {"pending access", Who::pending, "GET", "/v1/access", {}, 403, notApproved},
        {"pending command", Who::pending, "POST", "/v1/commands", {}, 403, notApproved},
        {"pending audio", Who::pending, "GET", "/v1/audio/twelve", {}, 403, notApproved},
        {"upper-case name",
         Who::approved,
         "PUT",
         "/v1/envelopes/0F8FAD5B-D9CB-469F-A165-70867728950E",
         {},
         400,
         "封筒の名前が正しくありません"},
        {"dotted name",
         Who::approved,
         "PUT",
         "/v1/envelopes/..%2f..%2fa",
         {},
         400,
         "封筒の名前が正しくありません"},
        {"not an envelope", Who::approved, "PUT", "/v1/envelopes/" + uuidName, bytesOf("junk"), 400,
         "宛先の違う封筒です"},
        {"for another library", Who::approved, "PUT", "/v1/envelopes/" + uuidName, toOther, 400,
         "宛先の違う封筒です"},
        {"from another sender", Who::approved, "PUT", "/v1/envelopes/" + uuidName, fromOther, 400,
         "宛先の違う封筒です"},
        {"mirror name",
         Who::approved,
         "GET",
         "/v1/mirror/00001-000000001",
         {},
         400,
         "写しの名前が正しくありません"},
        {"mirror json",
         Who::approved,
         "DELETE",
         "/v1/mirror/000001-00000001.json",
         {},
         400,
         "写しの名前が正しくありません"},
        {"missing mirror", Who::approved, "GET", "/v1/mirror/000001-00000001", {}, 404, notFound},
        {"delete missing mirror",
         Who::approved,
         "DELETE",
         "/v1/mirror/000001-00000001",
         {},
         204,
         ""},
        {"command without edit", Who::approved, "POST", "/v1/commands", goodCommand, 403,
         "この機器には手を入れる許可がありません"},
        {"audio id",
         Who::approved,
         "GET",
         "/v1/audio/twelve",
         {},
         400,
         "会話の ID が正しくありません"},
        {"audio id overflow",
         Who::approved,
         "GET",
         "/v1/audio/9223372036854775808",
         {},
         400,
         "会話の ID が正しくありません"},
        {"audio without right",
         Who::approved,
         "GET",
         "/v1/audio/12",
         {},
         403,
         "この機器には音声を聞く許可がありません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays null for an unsigned row, which then gets a plain request without headers.
        const Identity* who = c.who == Who::approved   ? &recorder
                              : c.who == Who::pending  ? &pending
                              : c.who == Who::stranger ? &stranger
                                                       : nullptr;
        const BoxHTTP::Request request =
            who ? signedRequest(*who, library.card(), c.method, c.target, c.body, now)
                : BoxHTTP::Request(c.method, c.target, {}, c.body);
        const auto response = send(request);
        EXPECT_EQ(response.status, c.status);
        // Two rows have no error text: the status of the pending sender, which is 200, and the
        // delete of a missing mirror, which is 204.
        if (!c.error.empty()) {
            EXPECT_EQ(errorOf(response), c.error);
            EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
        }
        // Every answer after a good signature is authenticated; none before it.
        const bool signedAndKnown = c.who == Who::approved || c.who == Who::pending;
        // The stranger signs as well, but the library holds no card for it, so its row is expected
        // to look like an unsigned one.
        if (signedAndKnown)
            EXPECT_TRUE(authenticated(request, response, *who));
        else
            EXPECT_FALSE(response.headers.count("X-Quillmere-Reply"));
    }
    // None of the refused uploads may leave a trace: not even the recorder's inbox folder has been
    // created.
    EXPECT_FALSE(fs::exists(box.inbox(library.id, recorder.id)));
}

TEST_F(BoxServiceTests, HelloAnswersTheCardWithQueryTrailingSlashOrLowerCaseMethod) {
    // The query is cut off and empty path segments are dropped, so "//v1//hello" and "/v1/hello/"
    // both come down to the same route. The method is sent in lower case for each of them.
    for (const char* target : {"/v1/hello", "/v1/hello?x=1", "/v1/hello/", "//v1//hello"}) {
        SCOPED_TRACE(target);
        const auto response = sendUnsigned("get", target);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
        EXPECT_EQ(JSONDecoder::decode<Card>(ByteView(response.body)), library.card());
        // The asker is not known here, so there is no shared key to authenticate the answer with
        // and no extra header is sent.
        EXPECT_TRUE(response.headers.empty());
    }
}

TEST_F(BoxServiceTests, UploadsLandInTheSendersInboxWithBoundaries) {
    // Envelopes are filed by their clear header alone: a small real envelope padded to the
    // limit is stored whole.
    Bytes body = Envelope::seal(viewOf("audio"), metaOf(EnvelopeMeta::Kind::chunk), recorder,
                                library.card());
    // The limit is inclusive: a body of exactly maxEnvelope bytes gives 201, and the one byte
    // pushed further down gives 413.
    body.resize(static_cast<std::size_t>(BoxHTTP::maxEnvelope), 0);
    auto response = sendAs(recorder, "PUT", "/v1/envelopes/" + uuidName, body);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.contentType, "application/octet-stream");
    EXPECT_TRUE(response.body.empty());
    // The target named the envelope without its extension, and the stored file has it. Both
    // spellings lead to this one path.
    const auto file = box.inbox(library.id, recorder.id) / (uuidName + ".qmenv");
    EXPECT_EQ(fs::file_size(file), body.size());

    body.push_back(0);
    response = sendAs(recorder, "PUT", "/v1/envelopes/" + uuidName + ".qmenv", body);
    // The size decides here, since the same bytes were accepted when they were one byte shorter.
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(errorOf(response), "大きすぎます");
    // Gives the large buffer back before the rest of the test; clear alone would keep its
    // capacity.
    body.clear();
    body.shrink_to_fit();

    // The same name again replaces the file.
    const Bytes second = Envelope::seal(viewOf("second"), metaOf(EnvelopeMeta::Kind::chunk),
                                        recorder, library.card());
    EXPECT_EQ(sendAs(recorder, "PUT", "/v1/envelopes/" + uuidName + ".qmenv", second).status, 201);
    // The first upload left out the extension and this one wrote it, yet there is still one file,
    // now with the second content.
    EXPECT_EQ(box.envelopes(library.id, recorder.id).size(), 1u);
    EXPECT_EQ(fs::file_size(file), second.size());
}

TEST_F(BoxServiceTests, StatusCountsTheWaitingEnvelopes) {
    // Returns the decoded status, so the checks below compare whole values and notice an
    // unexpected field too.
    auto status = [&](const Identity& who) {
        const auto response = sendAs(who, "GET", "/v1/status");
        EXPECT_EQ(response.status, 200);
        return JSONDecoder::decode<BoxHTTP::Status>(ByteView(response.body));
    };
    // With nothing waiting there is no oldest date. The pending sender gets the same answer with
    // another word, not a refusal.
    EXPECT_EQ(status(recorder), (BoxHTTP::Status{"approved", 0, std::nullopt, {}}));
    EXPECT_EQ(status(pending), (BoxHTTP::Status{"requested", 0, std::nullopt, {}}));
    // Puts the files in directly, past the upload route. The bytes are no envelopes, so the count
    // cannot depend on opening them.
    box.put(bytesOf("a"), library.id, recorder.id);
    box.put(bytesOf("b"), library.id, recorder.id);
    const auto answer = status(recorder);
    EXPECT_EQ(answer.waiting, 2);
    ASSERT_TRUE(answer.oldest);
    // put is given no date, so the age is measured against the real clock and not the constant
    // one. A minute leaves room for a slow machine.
    EXPECT_LT(std::fabs(answer.oldest->since(Date::now())), 60);
}

TEST_F(BoxServiceTests, StatusListsOnlyTheSignedSendersOwnFilesNotTaken) {
    // The name contains markup on purpose: it has to come back unchanged, as data.
    BoxHTTP::NotTaken refused;
    refused.envelope = uuidName + ".qmenv";
    refused.name = "<b>会議</b>.wav";
    refused.reason = "壊れているか、音声のファイルではありません";
    refused.at = Date(1'799'990'000);
    std::vector<std::string> askedFor;
    // Records who was asked about, which lets the test see both that the signed sender's id is
    // passed and that some senders cause no question.
    service.notTaken = [&](const std::string& sender) {
        askedFor.push_back(sender);
        if (sender == recorder.id)
            return std::vector<BoxHTTP::NotTaken>{refused};
        return std::vector<BoxHTTP::NotTaken>{};
    };
    // Returns the raw JSON rather than the decoded type, because a missing key and an empty list
    // would look the same after decoding.
    auto status = [&](const Identity& who) {
        const auto response = sendAs(who, "GET", "/v1/status");
        EXPECT_EQ(response.status, 200);
        return JSONDecoder::parse(ByteView(response.body));
    };

    const Json mine = status(recorder);
    ASSERT_TRUE(mine.contains("notTaken")) << mine.dump();
    EXPECT_EQ(mine.get<BoxHTTP::Status>().notTaken, std::vector<BoxHTTP::NotTaken>{refused});
    EXPECT_EQ(askedFor, std::vector<std::string>{recorder.id});
    // A sender still waiting for approval is asked nothing; nothing to say leaves the key out.
    EXPECT_FALSE(status(pending).contains("notTaken"));
    // Still one entry, so the pending sender's status did not call the handler.
    EXPECT_EQ(askedFor.size(), 1u);
    receiver.approve(stranger.card());
    EXPECT_FALSE(status(stranger).contains("notTaken"));
    // Once approved, the stranger is asked about under its own id and does not see the recorder's
    // entry.
    EXPECT_EQ(askedFor, (std::vector<std::string>{recorder.id, stranger.id}));

    // The list is only a help: a library that cannot read it still answers the status.
    service.notTaken = [](const std::string&) -> std::vector<BoxHTTP::NotTaken> {
        throw std::runtime_error("database is locked");
    };
    const Json failing = status(recorder);
    // The exception thrown by the handler costs only the list: the answer is still 200 with the
    // status word, and the key is left out.
    EXPECT_EQ(failing.value("status", ""), "approved");
    EXPECT_FALSE(failing.contains("notTaken"));
}

TEST_F(BoxServiceTests, StatusCarriesNamesThatAreNotUTF8AsValidJSON) {
    struct Case {
        std::string name, shown;
    };
    // EF BF BD is the UTF-8 form of the replacement character U+FFFD. FF and FE can never occur in
    // UTF-8, so each becomes one replacement. E3 81 is the beginning of a three-byte character
    // that breaks off, and the pair becomes one. E9 followed by a full stop is a lone lead byte
    // and becomes one. The last row is valid and must pass through untouched.
    const Case cases[] = {
        {"\xff\xfe会議.wav", "\xEF\xBF\xBD\xEF\xBF\xBD会議.wav"},
        {"cut\xe3\x81.m4a", "cut\xEF\xBF\xBD.m4a"},
        {"latin1 caf\xe9.wav", "latin1 caf\xEF\xBF\xBD.wav"},
        {"会議.wav", "会議.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        BoxHTTP::NotTaken refused;
        refused.envelope = uuidName + ".qmenv";
        refused.name = c.name;
        refused.reason = "読めません: " + c.name;
        refused.at = Date(1'799'990'000);
        // The handler refers to this round's entry, which ends with the round. The next round
        // installs a new handler before it sends anything.
        service.notTaken = [&](const std::string&) {
            return std::vector<BoxHTTP::NotTaken>{refused};
        };
        const auto response = sendAs(recorder, "GET", "/v1/status");
        EXPECT_EQ(response.status, 200);
        ASSERT_FALSE(response.body.empty());
        // Decoding the answer is part of the check: stray bytes in it would not parse as JSON.
        const auto status = JSONDecoder::decode<BoxHTTP::Status>(ByteView(response.body));
        EXPECT_EQ(status.status, "approved");
        ASSERT_EQ(status.notTaken.size(), 1u);
        EXPECT_EQ(status.notTaken[0].name, c.shown);
        // The reason repeats the name, so the same repair has to happen in the middle of a longer
        // text.
        EXPECT_EQ(status.notTaken[0].reason, "読めません: " + c.shown);
    }
}

TEST_F(BoxServiceTests, ServesListsAndDeletesMirrorFiles) {
    // A device without a mirror gets an empty list, not a 404.
    EXPECT_EQ(textOf(sendAs(recorder, "GET", "/v1/mirror").body), "[]");
    // Stored in reverse, so the list below is in order only if it is sorted. The numbers 1 and 2
    // are padded to six and eight digits, giving 000001-00000002, which makes the order of names
    // the order of numbers.
    box.putMirror(bytesOf("second"), library.id, recorder.id, 1, 2);
    box.putMirror(bytesOf("first"), library.id, recorder.id, 1, 1);
    const auto list = sendAs(recorder, "GET", "/v1/mirror");
    EXPECT_EQ(JSONDecoder::parse(ByteView(list.body)),
              Json::parse(R"(["000001-00000001.qmenv","000001-00000002.qmenv"])"));
    const auto file = sendAs(recorder, "GET", "/v1/mirror/000001-00000001.qmenv");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.contentType, "application/octet-stream");
    EXPECT_EQ(textOf(file.body), "first");
    // The file was fetched with its extension and is deleted without it; the route takes both
    // forms.
    EXPECT_EQ(sendAs(recorder, "DELETE", "/v1/mirror/000001-00000001").status, 204);
    // Two files were put in and one was deleted. Fetching a file does not remove it: that takes
    // the DELETE.
    EXPECT_EQ(box.pendingMirrors(library.id, recorder.id), 1);
    // A folder in place of a mirror file is nothing to serve.
    fs::create_directories(box.mirror(library.id, recorder.id) / "000002-00000001.qmenv");
    const auto folder = sendAs(recorder, "GET", "/v1/mirror/000002-00000001.qmenv");
    EXPECT_EQ(folder.status, 404);
    EXPECT_EQ(errorOf(folder), "見つかりません");
    // Another device's mirror is out of reach.
    receiver.approve(stranger.card());
    // This file still exists in the recorder's mirror. The folder is chosen by the signed sender,
    // so the same name leads the stranger to its own, where there is nothing.
    EXPECT_EQ(sendAs(stranger, "GET", "/v1/mirror/000001-00000002").status, 404);
}

TEST_F(BoxServiceTests, AnswersRoutesAndAccess) {
    // The middle route is absent, which has to survive the trip through JSON along with the two
    // that are set.
    receiver.setRoutes({"library.tailnet.ts.net:8124", std::nullopt, std::string(64, 'a')});
    const auto routes = sendAs(recorder, "GET", "/v1/routes");
    EXPECT_EQ(JSONDecoder::decode<BoxHTTP::Routes>(ByteView(routes.body)),
              (BoxHTTP::Routes{"library.tailnet.ts.net:8124", std::nullopt, std::string(64, 'a')}));

    // Mirror and edit without audio: a mixed pattern would show two rights that had been swapped
    // with audio.
    receiver.setAccess(recorder.id, {true, false, true});
    EXPECT_EQ(
        JSONDecoder::decode<BoxHTTP::Access>(ByteView(sendAs(recorder, "GET", "/v1/access").body)),
        (BoxHTTP::Access{true, false, true}));

    // Without remote handlers a device has no rights.
    service.remote.reset();
    EXPECT_EQ(
        JSONDecoder::decode<BoxHTTP::Access>(ByteView(sendAs(recorder, "GET", "/v1/access").body)),
        (BoxHTTP::Access{}));
    // The requests themselves are well formed. Without handlers they end as a missing right, not
    // as an unknown route or a server error.
    EXPECT_EQ(sendAs(recorder, "GET", "/v1/audio/1").status, 403);
    EXPECT_EQ(sendAs(recorder, "POST", "/v1/commands",
                     commandEnvelope(recorder, library.card(), command("c")))
                  .status,
              403);
}

TEST_F(BoxServiceTests, CarriesOutCommandsOnceAndChecksTheirEnvelope) {
    // Only the edit right is given, which is enough for commands.
    receiver.setAccess(recorder.id, {false, false, true});
    const Bytes envelope = commandEnvelope(recorder, library.card(), command("c-1"));
    auto response = sendAs(recorder, "POST", "/v1/commands", envelope);
    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(JSONDecoder::parse(ByteView(response.body)), Json::parse(R"({"status":"accepted"})"));
    // A repeated command is accepted again, so a sender that missed the first answer may retry.
    // The list below still holds it once.
    EXPECT_EQ(sendAs(recorder, "POST", "/v1/commands", envelope).status, 202);
    EXPECT_EQ(receiver.carriedOut(), std::vector<BoxHTTP::Command>{command("c-1")});

    const std::string unreadable = "頼みごとが読めません";
    struct Case {
        const char* what;
        Bytes body;
    };
    // The first body is exactly 65,536 bytes, the most that is accepted, so it fails as an
    // unreadable envelope with 400; one byte more is 413 further down. The others fail one step
    // later each: a valid command under the wrong kind, an envelope whose payload lacks the
    // command's keys, and one sealed by a device other than the one that signed the request.
    const Case cases[] = {
        {"not an envelope", Bytes(65'536, 'x')},
        {"kind chunk",
         commandEnvelope(recorder, library.card(), command("c-2"), EnvelopeMeta::Kind::chunk)},
        {"not a command", Envelope::seal(viewOf("{}"), metaOf(EnvelopeMeta::Kind::command),
                                         recorder, library.card())},
        {"sealed by another", commandEnvelope(stranger, library.card(), command("c-3"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        response = sendAs(recorder, "POST", "/v1/commands", c.body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(errorOf(response), unreadable);
    }
    response = sendAs(recorder, "POST", "/v1/commands", Bytes(65'537, 'x'));
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(errorOf(response), "大きすぎます");

    // From here the receiver answers with a set reply. The envelope is the good one from above, so
    // the status and text come from the reply alone: invalid becomes 400, forbidden becomes 403,
    // and the message is passed on word for word.
    receiver.setCommandReply(BoxHTTP::CommandReply::invalid("種類が読めません"));
    response = sendAs(recorder, "POST", "/v1/commands", envelope);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(errorOf(response), "種類が読めません");
    receiver.setCommandReply(BoxHTTP::CommandReply::forbidden("だめです"));
    response = sendAs(recorder, "POST", "/v1/commands", envelope);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(errorOf(response), "だめです");
    // The unreadable, oversized and refused commands have added nothing to the first one.
    EXPECT_EQ(receiver.carriedOut().size(), 1u);
}

TEST_F(BoxServiceTests, SealsAudioForTheAskingDevice) {
    // Only the audio right is given; neither mirror nor edit is needed to listen.
    receiver.setAccess(recorder.id, {false, true, false});
    EnvelopeMeta meta = metaOf(EnvelopeMeta::Kind::audio);
    meta.name = "12";
    meta.ext = "m4a";
    // A fractional offset, so the comparison below would notice if it were rounded on the way.
    meta.offset = 3.5;
    receiver.setAudio(12, bytesOf("AAC"), meta);
    // A leading plus sign is read as part of the number, so this asks for conversation 12.
    const auto response = sendAs(recorder, "GET", "/v1/audio/+12");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "application/octet-stream");
    // Opening needs the recorder's own identity and the library's card as the sender, which shows
    // for whom and by whom the audio was sealed.
    const auto opened = Envelope::open(response.body, recorder, library.card());
    EXPECT_EQ(opened.meta, meta);
    EXPECT_EQ(textOf(opened.payload), "AAC");

    // The right is there but the audio is not, so this 404 has a text of its own instead of the
    // general one.
    const auto missing = sendAs(recorder, "GET", "/v1/audio/13");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(errorOf(missing),
              "この会話の音声はありません（設定に従って破棄済みか、取り込み中です）");
    // The set reply takes precedence over the audio stored for 12 above, and a refusal by the
    // handler reaches the device as 403.
    receiver.setAudioReply(BoxHTTP::AudioReply::forbidden("範囲外です"));
    EXPECT_EQ(sendAs(recorder, "GET", "/v1/audio/12").status, 403);
}

TEST_F(BoxServiceTests, TakesPairingRequestsWithinTheirLimits) {
    // Neither approved nor pending, so the first request has to create the entry that the status
    // check finds.
    const Identity newcomer = Identity::make("新しい機器", Date(1'700'000'000));
    auto pair = [&](const Bytes& body) { return sendUnsigned("POST", "/v1/requests", body); };

    // Exactly 16,383 bytes is read; one more is refused.
    Bytes card = JSONEncoder::box().data(newcomer.card());
    // JSON allows spaces after the value, so the padding changes the size and nothing else.
    card.resize(BoxHTTP::maxPairingCard, ' ');
    auto response = pair(card);
    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(JSONDecoder::parse(ByteView(response.body)),
              Json::parse(R"({"status":"requested"})"));
    EXPECT_EQ(box.status(newcomer.id, library.id), Box::PairingStatus::requested);
    card.push_back(' ');
    // The whole answer is compared. A card that is too long gets the same one as a card that
    // cannot be read, so it does not tell which of the two it was.
    EXPECT_EQ(pair(card), BoxHTTP::unreadableCard());

    // Each card breaks one rule. The id has the right length but capital letters; "AAAA" is good
    // Base64 for three bytes, too few for a key; the last key has characters outside the Base64
    // alphabet.
    Card upper = newcomer.card();
    upper.id = "0123456789ABCDEF";
    Card shortKey = newcomer.card();
    shortKey.publicKey = "AAAA";
    Card notBase64 = newcomer.card();
    notBase64.publicKey = "not base64";
    for (const Bytes& body :
         {bytesOf("{"), bytesOf("[]"), JSONEncoder::box().data(upper),
          JSONEncoder::box().data(shortKey), JSONEncoder::box().data(notBase64)})
        EXPECT_EQ(pair(body), BoxHTTP::unreadableCard()) << textOf(body);

    // An approved sender re-sending its card is told so.
    response = pair(JSONEncoder::box().data(recorder.card()));
    // Being approved already is not an error, and the card is not turned into a new request.
    EXPECT_EQ(JSONDecoder::parse(ByteView(response.body)), Json::parse(R"({"status":"approved"})"));
}

TEST_F(BoxServiceTests, AnApprovedIdWithAnotherKeyIsToldToWaitForApproval) {
    // The same id with another key is another device to the user: it must be approved anew,
    // and it is held to the limit of pending requests like any newcomer.
    Card impostor = recorder.card();
    impostor.publicKey = stranger.card().publicKey;
    auto response = sendUnsigned("POST", "/v1/requests", JSONEncoder::box().data(impostor));
    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(JSONDecoder::parse(ByteView(response.body)),
              Json::parse(R"({"status":"requested"})"));
    // Requests made within one clock tick of each other have no defined order: look the card up.
    const auto requests = box.requests(library.id);
    // The request was filed under the new key although the id is approved already, so the user
    // gets to see it.
    EXPECT_NE(std::find(requests.begin(), requests.end(), impostor), requests.end());
    // The approved card itself, renamed, is still approved.
    Card renamed = recorder.card();
    renamed.name = "新しい名前";
    response = sendUnsigned("POST", "/v1/requests", JSONEncoder::box().data(renamed));
    EXPECT_EQ(JSONDecoder::parse(ByteView(response.body)), Json::parse(R"({"status":"approved"})"));
}

TEST_F(BoxServiceTests, RefusesPairingRequestsBeyondThirtyPending) {
    // The fixture already holds one pending request.
    std::vector<Identity> others;
    // With the fixture's one request, 29 more make 30, the most that may wait. They are still
    // accepted; the next one is not.
    for (int i = 0; i < 29; ++i)
        others.push_back(Identity::make("機器" + std::to_string(i)));
    for (const auto& o : others)
        EXPECT_EQ(sendUnsigned("POST", "/v1/requests", JSONEncoder::box().data(o.card())).status,
                  202);
    // If this count were off, the refusals below would prove nothing about the limit.
    ASSERT_EQ(box.requests(library.id).size(), 30u);
    EXPECT_EQ(
        sendUnsigned("POST", "/v1/requests", JSONEncoder::box().data(Identity::make("31").card())),
        BoxHTTP::tooManyRequests());
    // This device already holds one of the thirty places, but while the list is full even its
    // repeated request is turned away.
    EXPECT_EQ(sendUnsigned("POST", "/v1/requests",
                           JSONEncoder::box().data(quillmere::testing::item(others, 3).card())),
              BoxHTTP::tooManyRequests());
    // An approved device takes no place among the waiting ones, so a full list does not concern
    // it.
    EXPECT_EQ(sendUnsigned("POST", "/v1/requests", JSONEncoder::box().data(recorder.card())).status,
              202);
}

TEST_F(BoxServiceTests, FailuresOfUnsignedRoutesKeepLocalPathsToThemselves) {
    // A plain file where the folder was makes the write fail, so the route runs into a real file
    // system error.
    fs::remove_all(box.library(library.id) / "requests");
    std::ofstream(box.library(library.id) / "requests") << "a file where a folder belongs";
    const auto response = sendUnsigned(
        "POST", "/v1/requests", JSONEncoder::box().data(Identity::make("新しい機器").card()));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(errorOf(response), "うまく受け取れませんでした");
    // The sender is not known here, so the answer has a general text and must not contain the path
    // of the temporary folder.
    EXPECT_EQ(textOf(response.body).find(dir.path().string()), std::string::npos);
}

TEST_F(BoxServiceTests, BrokenStoredCardsFailTheCheckAndOtherThrownErrorsAnswer500) {
    // A stored card whose key is broken verifies nothing: 401, without the key error's text.
    Card broken = stranger.card();
    // Asterisks are outside the Base64 alphabet, so the stored key cannot even be decoded. The
    // stranger still signs with its proper key, which leaves the stored card as the only cause.
    broken.publicKey = "***";
    receiver.approve(broken);
    auto response = sendAs(stranger, "GET", "/v1/status");
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(errorOf(response), "署名を確かめられません");

    // An inbox that cannot be written: the approved sender learns why, authenticated.
    fs::create_directories(box.library(library.id));
    // As the name is taken by a file, no folder for the recorder can be made below it and the
    // upload fails after the signature was accepted.
    std::ofstream(box.library(library.id) / "inbox") << "a file where a folder belongs";
    const Bytes body =
        Envelope::seal(viewOf("a"), metaOf(EnvelopeMeta::Kind::chunk), recorder, library.card());
    const auto request =
        signedRequest(recorder, library.card(), "PUT", "/v1/envelopes/" + uuidName, body, now);
    response = send(request);
    EXPECT_EQ(response.status, 500);
    // Only the presence of a text is checked, then what it must not contain.
    EXPECT_FALSE(errorOf(response).empty());
    // In our words: the file system's English names folders of this computer.
    EXPECT_EQ(textOf(response.body).find(dir.path().string()), std::string::npos);
    EXPECT_EQ(textOf(response.body).find("filesystem"), std::string::npos);
    // Even a 500 is authenticated once the sender has been verified, so the recorder can tell the
    // library's failure from an answer made up on the way.
    EXPECT_TRUE(authenticated(request, response, recorder));
}

// ---- the signature check ----

TEST_F(BoxServiceTests, VerifiesTheSameSignatureAndNothingChanged) {
    const Bytes body = bytesOf("body");
    // The target is made up and the body is no envelope: verify looks at the signature only and
    // reads neither.
    const auto good = signedRequest(recorder, library.card(), "PUT", "/v1/envelopes/a", body, now);
    const auto verified = service.verify(good, now);
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->card, recorder.card());
    EXPECT_TRUE(verified->approved);

    // Alters a copy and verifies that, so the changes do not add up and the good request stays
    // good for the next line.
    auto changed = [&](auto change) {
        BoxHTTP::Request r = good;
        change(r);
        return service.verify(r, now).has_value();
    };
    EXPECT_FALSE(changed([](auto& r) { r.method = "POST"; }));
    EXPECT_FALSE(changed([](auto& r) { r.path = "/v1/envelopes/b"; }));
    // One second later is well inside the clock window, so it is the signature over the time that
    // fails.
    EXPECT_FALSE(changed([](auto& r) { r.headers["x-quillmere-time"] = "1800000001"; }));
    // Flips a single bit and keeps the length; the next line keeps the bytes and changes the
    // length.
    EXPECT_FALSE(changed([](auto& r) { quillmere::testing::lastItem(r.body) ^= 1; }));
    EXPECT_FALSE(changed([](auto& r) { r.body.push_back(0); }));
    EXPECT_FALSE(changed([](auto& r) { r.headers.erase("x-quillmere-auth"); }));
    EXPECT_FALSE(changed([](auto& r) { r.headers["x-quillmere-auth"] = "%%%"; }));
    // Decodes properly, but to three bytes, far short of a full signature. The line above does not
    // decode at all.
    EXPECT_FALSE(changed([](auto& r) { r.headers["x-quillmere-auth"] = "AAAA"; }));
    // The query is not part of what is signed, so adding one does no harm. Nothing that decides an
    // answer should therefore be read from it.
    EXPECT_TRUE(changed([](auto& r) { r.path += "?ignored=1"; }));
}

TEST_F(BoxServiceTests, VerifiesOnlyWithinTheClockWindowAndWellFormedHeaders) {
    struct Case {
        std::string time;  // signed over this very text
        bool passes;
    };
    // The window is 300 seconds to either side, ends included: 1799999700 and 1800000300 pass, one
    // second further fails. The text must be a finite number from its first character to its last,
    // so "1.8e9" and a fraction pass, while a leading space, a trailing letter, "inf", "nan" and
    // an empty text do not.
    const Case cases[] = {
        {"1800000000", true},  {"1799999700", true},   {"1800000300", true},
        {"1799999699", false}, {"1800000301", false},  {"1800000000.5", true},
        {"1.8e9", true},       {" 1800000000", false}, {"1800000000x", false},
        {"inf", false},        {"nan", false},         {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        // The signature covers the very text in the row, so it is right each time and a refusal
        // can only come from reading the time.
        const std::string text = BoxHTTP::message("GET", "/v1/status", c.time, {});
        const auto mac =
            crypto::hmacSHA256(BoxHTTP::pairKey(recorder, library.card()), viewOf(text));
        const BoxHTTP::Request request("GET", "/v1/status",
                                       std::vector<std::pair<std::string, std::string>>{
                                           {"X-Quillmere-Sender", recorder.id},
                                           {"X-Quillmere-Time", c.time},
                                           {"X-Quillmere-Auth", base64::encode(mac)}});
        EXPECT_EQ(service.verify(request, now).has_value(), c.passes);
    }

    // An id is sixteen hexadecimal digits in lower case. The variants have capitals, one digit too
    // few, one too many, and a letter beyond f at the right length.
    for (const std::string& sender : {std::string("0123456789ABCDEF"), recorder.id.substr(1),
                                      recorder.id + "0", recorder.id.substr(1) + "g"}) {
        SCOPED_TRACE(sender);
        auto request = signedRequest(recorder, library.card(), "GET", "/v1/status", {}, now);
        // Set after signing, so everything else in the request is as the recorder would send it.
        request.headers["x-quillmere-sender"] = sender;
        EXPECT_FALSE(service.verify(request, now));
    }
}

TEST_F(BoxServiceTests, PendingSendersVerifyUnapprovedAndTheApprovedCardWins) {
    // The same request is verified twice, and the approval in between is the only thing that
    // changes its result.
    const auto request = signedRequest(pending, library.card(), "GET", "/v1/status", {}, now);
    auto verified = service.verify(request, now);
    ASSERT_TRUE(verified);
    EXPECT_FALSE(verified->approved);
    receiver.approve(pending.card());
    verified = service.verify(request, now);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->approved);

    // Same id, other key: an approved card of another key shadows the pending one.
    Identity impostor = Identity::make("偽物");
    // Taking over the id after the identity was made leaves its own key in place, so it signs
    // consistently but as the recorder.
    impostor.id = recorder.id;
    box.request(impostor.card(), library.id);
    // The signature fits the card that was just filed as a request, but the approved card with
    // this id is the one used. Otherwise a request could borrow the id of an approved device.
    EXPECT_FALSE(
        service.verify(signedRequest(impostor, library.card(), "GET", "/v1/status", {}, now), now));
    // The recorder itself is not disturbed by the request filed under its id.
    EXPECT_TRUE(
        service.verify(signedRequest(recorder, library.card(), "GET", "/v1/status", {}, now), now));
}

/// A request as the recorder's client sends it: the body's signature and the head's own.
BoxHTTP::Request headedRequest(const Identity& from, const Card& to, const std::string& method,
                               const std::string& target, Bytes body, Date at) {
    auto fields = BoxHTTP::signedHeaders(from, to, method, target, body, at);
    // The head is signed over the same time text and the size of the body, not its content, so it
    // can be checked before the body has arrived. merge adds the new fields to those of the body's
    // signature.
    fields.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(from, to), method, target,
                                     fields.at("X-Quillmere-Time"), body.size()));
    // Has to agree with the size signed just above. It is read before the body is moved into the
    // request.
    fields["Content-Length"] = std::to_string(body.size());
    return BoxHTTP::Request(method, target, {fields.begin(), fields.end()}, std::move(body));
}

// Removes the two fields of the head and leaves the body's signature, which is still good by
// itself. Header names are in lower case once they are in a request.
BoxHTTP::Request withoutHead(BoxHTTP::Request request) {
    request.headers.erase("x-quillmere-head");
    request.headers.erase("x-quillmere-nonce");
    return request;
}

TEST_F(BoxServiceTests, EverySignedRequestIsAnsweredOnceAcrossRestarts) {
    const fs::path file = dir / "used-signatures";
    // Keeps its record in a file, which is what the restart further down depends on.
    service.used = std::make_shared<BoxHTTP::UsedSignatures>(file, now);
    receiver.setAccess(recorder.id, {true, true, true});
    receiver.setAudio(7, bytesOf("the whole conversation"), metaOf(EnvelopeMeta::Kind::chunk));
    // One row for each way a request can matter: reading, storing, changing something and fetching
    // sealed audio. Their successful statuses differ, so the test asks only for one below 300.
    struct Case {
        std::string what;
        std::string method, target;
        Bytes body;
    };
    const Case cases[] = {
        {"status", "GET", "/v1/status", {}},
        {"an upload", "PUT", "/v1/envelopes/" + uuidName,
         Envelope::seal(viewOf("chunk"), metaOf(EnvelopeMeta::Kind::chunk), recorder,
                        library.card())},
        {"a command", "POST", "/v1/commands",
         commandEnvelope(recorder, library.card(), command("c9"))},
        {"audio", "GET", "/v1/audio/7", {}},
    };
    std::vector<BoxHTTP::Request> captured;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto request =
            headedRequest(recorder, library.card(), c.method, c.target, c.body, now);
        captured.push_back(request);
        EXPECT_LT(send(request).status, 300);
        // The capture with its head fields removed reads as an older recorder's request, and
        // is refused from its first replay on, as is the capture whole.
        for (int use = 0; use < 3; ++use) {
            EXPECT_EQ(send(withoutHead(request)).status, 401);
            EXPECT_EQ(send(request).status, 401);
        }
        // An older recorder's own request is answered once.
        const auto older = signedRequest(recorder, library.card(), c.method, c.target, c.body,
                                         Date(now.secondsSince1970 + 1));
        EXPECT_LT(send(older).status, 300);
        EXPECT_EQ(send(older).status, 401);
        captured.push_back(older);
    }
    // The library quits and starts again: the record is read back from its file.
    service.used.reset();
    // 200 seconds later is still inside the 300-second window, so the clock would let the captured
    // requests through. Only the record read from the file can refuse them.
    service.used =
        std::make_shared<BoxHTTP::UsedSignatures>(file, Date(now.secondsSince1970 + 200));
    for (const auto& request : captured) {
        SCOPED_TRACE(request.path);
        EXPECT_EQ(service.handle(withoutHead(request), Date(now.secondsSince1970 + 200)).status,
                  401);
        EXPECT_EQ(service.handle(request, Date(now.secondsSince1970 + 200)).status, 401);
        // The head check before the body refuses the captured head too.
        EXPECT_TRUE(
            BoxHTTP::admission(service,
                               BoxHTTP::Request(request.method, request.path,
                                                {request.headers.begin(), request.headers.end()}),
                               Date(now.secondsSince1970 + 200), service.used.get())
                .refused ||
            !request.headers.count("x-quillmere-head"));
    }
    // A fresh request of the recorder is welcome.
    EXPECT_EQ(service
                  .handle(headedRequest(recorder, library.card(), "GET", "/v1/status", {},
                                        Date(now.secondsSince1970 + 200)),
                          Date(now.secondsSince1970 + 200))
                  .status,
              200);
}

TEST_F(BoxServiceTests, ALibraryStartedOnceWithItsClockAheadAnswersNoCapturedRequestAfter) {
    const fs::path file = dir / "used-signatures";
    service.used = std::make_shared<BoxHTTP::UsedSignatures>(file, now);
    std::vector<BoxHTTP::Request> captured;
    // Three requests a second apart, each handled at the moment it was signed, so all of them are
    // in the record and have been answered.
    for (int second = 0; second < 3; ++second) {
        const Date signedAt(now.secondsSince1970 + second);
        captured.push_back(
            headedRequest(recorder, library.card(), "GET", "/v1/status", {}, signedAt));
        ASSERT_EQ(service.handle(captured.back(), signedAt).status, 200) << second;
    }
    // Started once with its clock ten minutes ahead, then again with the right clock.
    const Date ahead(now.secondsSince1970 + 600);
    service.used.reset();
    service.used = std::make_shared<BoxHTTP::UsedSignatures>(file, ahead);
    // A request signed by the same clock is answered, so the early start really is used and adds a
    // later entry to the file.
    EXPECT_EQ(
        service
            .handle(headedRequest(recorder, library.card(), "GET", "/v1/status", {}, ahead), ahead)
            .status,
        200);
    // 30 seconds after the first request the captured ones are inside the window again. The clock
    // no longer protects against them, so the refusal has to come from what the file has kept.
    const Date right(now.secondsSince1970 + 30);
    service.used.reset();
    service.used = std::make_shared<BoxHTTP::UsedSignatures>(file, right);
    for (const auto& request : captured) {
        SCOPED_TRACE(request.path);
        EXPECT_EQ(service.handle(request, right).status, 401);
        EXPECT_EQ(service.handle(withoutHead(request), right).status, 401);
    }
    // The later entry from the clock that was ahead must not lock out new requests signed at the
    // right time.
    EXPECT_EQ(
        service
            .handle(headedRequest(recorder, library.card(), "GET", "/v1/status", {}, right), right)
            .status,
        200);
}

TEST_F(BoxServiceTests, OneDevicesFloodOfHeadsLeavesAnothersRecordInPlace) {
    const Identity other = Identity::make("別の録音機", Date(1'700'000'000));
    receiver.approve(other.card());
    // Made without a file, as nothing here is restarted.
    service.used = std::make_shared<BoxHTTP::UsedSignatures>();
    // The other recorder's request, captured.
    const auto captured = headedRequest(other, library.card(), "GET", "/v1/status", {}, now);
    ASSERT_EQ(send(captured).status, 200);
    // The approved recorder sends 100,500 good heads of its own: what it cannot keep is
    // refused to it alone.
    std::size_t refused = 0;
    const BoxHTTP::Request head("GET", "/v1/status", {}, {});
    // Computed once outside the loop, since it stays the same for the 100,500 heads.
    const crypto::Digest key = BoxHTTP::pairKey(recorder, library.card());
    // The body's signature is shared as well; only the head fields are made anew in each round,
    // for a body of size 0.
    const auto signedFields =
        BoxHTTP::signedHeaders(recorder, library.card(), "GET", "/v1/status", {}, now);
    for (int i = 0; i < 100'500; ++i) {
        auto fields = signedFields;
        fields.merge(
            BoxHTTP::signedHead(key, "GET", "/v1/status", fields.at("X-Quillmere-Time"), 0));
        // Only the head goes through admission, as it would before a body is read; handle is not
        // called in this loop.
        const auto admitted = BoxHTTP::admission(
            service, BoxHTTP::Request("GET", "/v1/status", {fields.begin(), fields.end()}), now,
            service.used.get());
        refused += admitted.refused ? 1 : 0;
    }
    EXPECT_GT(refused, 0u);
    // The record is limited for each sender separately, so the recorder fills its own share and no
    // more.
    EXPECT_LE(service.used->size(recorder.id), BoxHTTP::UsedSignatures::defaultPerSender);
    // If the flood had pushed out the other device's entries, this replay would be answered, as
    // its time is still good.
    EXPECT_EQ(send(captured).status, 401);
    EXPECT_EQ(send(withoutHead(captured)).status, 401);
    // The one answered request carried two signatures, head and body, and the count is still two
    // after the flood and both replays.
    EXPECT_EQ(service.used->size(other.id), 2u);
}

}  // namespace
}  // namespace quillmere
