/*
 * These tests pin down what is decided from a request's head alone, before its body is read:
 * whether the head signature holds, how large a body may follow, and which status a refusal
 * carries. Most of them build a signed head, bend one part of it, and hand it to checkHead or
 * admission together with a record of used signatures. That record is state: a head taken once
 * changes the answer for the next identical one, so cases that must not affect each other get a
 * record of their own. The last tests drive the record directly, first in memory and then through
 * its file.
 */
#include "QuillmereTransfer/Box/BoxAdmission.hpp"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "../FakeReceiver.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Box/UsedSignatures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using BoxHTTP::HeadCheck;
using testing::FakeReceiver;
using testing::TempDir;

// The clock is a fixed value passed into each call, so ages such as 299 s and 301 s are exact and
// do not depend on how fast the test runs.
const Date now(1'800'000'000);
const std::string upload = "/v1/envelopes/0f8fad5b-d9cb-469f-a165-70867728950e.qmenv";

// Gives a failed comparison a readable word instead of an enum's number. The switch has no
// default, and a value outside the listed ones ends up as "?".
std::string describe(HeadCheck check) {
    switch (check) {
    case HeadCheck::missing:
        return "missing";
    case HeadCheck::good:
        return "good";
    case HeadCheck::forged:
        return "forged";
    case HeadCheck::replayed:
        return "replayed";
    case HeadCheck::stale:
        return "stale";
    case HeadCheck::busy:
        return "busy";
    }
    return "?";
}

class BoxAdmissionTests : public ::testing::Test {
protected:
    // Sets up three degrees of acquaintance: the recorder is approved, the pending device has only
    // asked, and the stranger is entered nowhere. The body runs after all members are built, so it
    // may use the identities declared further down.
    BoxAdmissionTests() {
        receiver.approve(recorder.card());
        box.request(pending.card(), library.id);
    }

    /// A head as the recorder's client sends it: the three signature fields, the head's own
    /// signature over the announced length, and the length itself.
    std::map<std::string, std::string> fields(const Identity& from, const std::string& method,
                                              const std::string& path, std::uint64_t length,
                                              Date at) const {
        // The body signature is made over an empty body, which is enough here because these tests
        // judge the head. The head signature has to carry the same time text as the other fields,
        // so it is read back from them and not formatted a second time.
        auto all = BoxHTTP::signedHeaders(from, library.card(), method, path, {}, at);
        all.merge(BoxHTTP::signedHead(BoxHTTP::pairKey(from, library.card()), method, path,
                                      all.at("X-Quillmere-Time"), length));
        // Written after signing and from the same number, so a caller can replace this field later
        // and get a head whose length no longer matches its signature.
        all["Content-Length"] = std::to_string(length);
        return all;
    }
    // The request's body stays empty, as it is at the moment when only the head has arrived.
    static BoxHTTP::Request headOf(const std::string& method, const std::string& path,
                                   const std::map<std::string, std::string>& fields) {
        return BoxHTTP::Request(method, path, {fields.begin(), fields.end()}, {});
    }

    TempDir dir{"quillmere-admission"};
    Box box{dir / "box"};
    Identity library = Identity::make("本体", Date(1'700'000'000));
    Identity recorder = Identity::make("録音機", Date(1'700'000'000));
    Identity pending = Identity::make("申し込み中", Date(1'700'000'000));
    Identity stranger = Identity::make("知らない機器", Date(1'700'000'000));
    FakeReceiver receiver;
    // Built from receiver, box and library, so it has to be declared after them: members are
    // initialised in order of declaration.
    BoxHTTP::Service service = receiver.service(box, library);
};

// Walks one good head through single changes and checks which verdict each gives. A head that
// names a known sender but does not fit its signature is forged, a correctly signed one outside
// the clock window is stale, and one without a head signature or from a device not approved is
// missing.
TEST_F(BoxAdmissionTests, HeadSignatureIsCheckedBeforeTheBody) {
    using Fields = std::map<std::string, std::string>;
    const Fields good = fields(recorder, "PUT", upload, 480'000, now);
    // Takes the fields by value, so the shared good head is never altered. An empty value removes
    // the field altogether; a case made this way tests an absent field, not a blank one.
    const auto with = [&](Fields base, const std::string& name, const std::string& value) {
        if (value.empty())
            base.erase(name);
        else
            base[name] = value;
        return base;
    };
    struct Case {
        std::string name;
        std::string method, path;
        Fields fields;
        HeadCheck expected;
    };
    // The two stranger cases differ only in the sender field. Under the recorder's id the
    // signature is checked as the recorder's and fails, so it is forged; under its own id the
    // stranger is unknown, so the result is missing. Likewise, a time changed by 1 s is still
    // inside the window and fails on the signature, while the 301 s cases are honestly signed for
    // their time and fail on age alone.
    const Case cases[] = {
        {"the recorder's own head", "PUT", upload, good, HeadCheck::good},
        {"the same with a query", "PUT", upload + "?x=1", good, HeadCheck::good},
        {"a larger length than signed", "PUT", upload, with(good, "Content-Length", "209715200"),
         HeadCheck::forged},
        {"another target", "PUT", "/v1/envelopes/other.qmenv", good, HeadCheck::forged},
        {"another method", "POST", upload, good, HeadCheck::forged},
        {"another nonce", "PUT", upload, with(good, "X-Quillmere-Nonce", std::string(32, 'a')),
         HeadCheck::forged},
        {"a nonce in capitals", "PUT", upload,
         with(good, "X-Quillmere-Nonce", std::string(32, 'A')), HeadCheck::forged},
        {"a signature of the right length, made up", "PUT", upload,
         with(good, "X-Quillmere-Head", std::string(43, 'A') + "="), HeadCheck::forged},
        {"a signature that is not Base64", "PUT", upload, with(good, "X-Quillmere-Head", "!"),
         HeadCheck::forged},
        {"no nonce", "PUT", upload, with(good, "X-Quillmere-Nonce", ""), HeadCheck::forged},
        {"signed by an unknown device in the recorder's name", "PUT", upload,
         with(fields(stranger, "PUT", upload, 480'000, now), "X-Quillmere-Sender", recorder.id),
         HeadCheck::forged},
        {"another time than signed", "PUT", upload, with(good, "X-Quillmere-Time", "1800000001"),
         HeadCheck::forged},
        {"signed 301 s ago", "PUT", upload,
         fields(recorder, "PUT", upload, 480'000, Date(now.secondsSince1970 - 301)),
         HeadCheck::stale},
        {"signed 301 s ahead", "PUT", upload,
         fields(recorder, "PUT", upload, 480'000, Date(now.secondsSince1970 + 301)),
         HeadCheck::stale},
        {"no head signature (an older recorder)", "PUT", upload, with(good, "X-Quillmere-Head", ""),
         HeadCheck::missing},
        {"a device still waiting for approval", "PUT", upload,
         fields(pending, "PUT", upload, 480'000, now), HeadCheck::missing},
        {"a device nobody knows", "PUT", upload, fields(stranger, "PUT", upload, 480'000, now),
         HeadCheck::missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a record of its own, so that only the replay below is a replay.
        BoxHTTP::UsedSignatures nonces;
        EXPECT_EQ(
            describe(BoxHTTP::checkHead(service, headOf(c.method, c.path, c.fields), now, &nonces)),
            describe(c.expected));
    }

    // The same good head a second time, even on another connection or server of this process:
    // refused for as long as its time would pass the clock check.
    BoxHTTP::UsedSignatures nonces;
    // The four checks that follow share one record, so their order matters: the first use fills it
    // and the later ones are judged against it.
    const auto head = headOf("PUT", upload, good);
    EXPECT_EQ(describe(BoxHTTP::checkHead(service, head, now, &nonces)), "good");
    EXPECT_EQ(
        describe(BoxHTTP::checkHead(service, head, Date(now.secondsSince1970 + 299), &nonces)),
        "replayed");
    // At 301 s the answer changes from replayed to stale although the head was used before. The
    // clock check alone now refuses it, which is why the record need not keep it any longer.
    EXPECT_EQ(
        describe(BoxHTTP::checkHead(service, head, Date(now.secondsSince1970 + 301), &nonces)),
        "stale");
    // A fresh head of the same request is the recorder sending again, and welcome.
    EXPECT_EQ(describe(BoxHTTP::checkHead(
                  service, headOf("PUT", upload, fields(recorder, "PUT", upload, 480'000, now)),
                  now, &nonces)),
              "good");
}

// Brackets the window from both sides: a signing time 299 s behind or ahead of the server is
// accepted, 301 s in either direction is not.
TEST_F(BoxAdmissionTests, ClockWindowHoldsOnBothSides) {
    struct Case {
        double offset;
        bool trusted;
    };
    const Case cases[] = {{-301, false}, {-299, true}, {0, true}, {299, true}, {301, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        BoxHTTP::UsedSignatures nonces;
        // The offset goes into the signing, so the signature is valid in each case and only the
        // distance to now decides.
        const auto admitted =
            BoxHTTP::admission(service,
                               headOf("PUT", upload,
                                      fields(recorder, "PUT", upload, 50'000'000,
                                             Date(now.secondsSince1970 + c.offset))),
                               now, &nonces);
        // In this test trusted and refused are opposites, because each head is signed by an
        // approved device on a known route. They are separate flags all the same: an unsigned head
        // can be neither.
        EXPECT_EQ(admitted.trusted, c.trusted);
        EXPECT_EQ(admitted.refused, !c.trusted);
        // A stale head gets no more room than a stranger's, even though the recorder really signed
        // it.
        EXPECT_EQ(admitted.maxBody, c.trusted ? static_cast<std::size_t>(BoxHTTP::maxEnvelope)
                                              : BoxHTTP::maxStrangerBody);
        if (!c.trusted) {
            EXPECT_EQ(admitted.refusal.status, 401);
        }
    }
}

// Room depends on both the route and the signature. The recorder's head earns the large limit on
// an upload and the command limit on a command, but a status question stays at the small one even
// when trusted.
TEST_F(BoxAdmissionTests, EachHeadGetsTheRoomOfItsRouteAndWhoSignedIt) {
    struct Case {
        std::string name;
        std::string method, path;
        // With no signer the head carries no fields at all, not even a length.
        const Identity* signer;  // nullptr: unsigned
        // When false, only X-Quillmere-Head is taken out and the other signature fields stay, so
        // the body's signature can still be checked later.
        bool headSigned;
        std::size_t maxBody;
        bool trusted, refused;
        int refusal;
    };
    const auto envelope = static_cast<std::size_t>(BoxHTTP::maxEnvelope);
    const std::size_t small = BoxHTTP::maxStrangerBody;
    // None of these heads is refused outright. Untrusted ones are let in with the small limit, and
    // the refusal status is filled in even so: 413 for a trusted head, 401 where a valid head
    // signature is lacking on a signed route, 400 for a pairing request. A path outside the
    // protocol gains no trust from a valid signature.
    const Case cases[] = {
        {"an upload with the recorder's head", "PUT", upload, &recorder, true, envelope, true,
         false, 413},
        {"a command with the recorder's head", "POST", "/v1/commands", &recorder, true,
         BoxHTTP::maxCommand, true, false, 413},
        {"a status question with the recorder's head", "GET", "/v1/status", &recorder, true, small,
         true, false, 413},
        {"an upload with only the body's signature", "PUT", upload, &recorder, false, small, false,
         false, 401},
        {"an upload from a pending device", "PUT", upload, &pending, true, small, false, false,
         401},
        {"a pairing request", "POST", "/v1/requests", nullptr, false, small, false, false, 400},
        {"outside the protocol", "PUT", "/v2/envelopes/x", &recorder, true, small, false, false,
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> head;
        if (c.signer) {
            head = fields(*c.signer, c.method, c.path, 100, now);
            if (!c.headSigned)
                head.erase("X-Quillmere-Head");
        }
        BoxHTTP::UsedSignatures nonces;
        const auto admitted =
            BoxHTTP::admission(service, headOf(c.method, c.path, head), now, &nonces);
        EXPECT_EQ(admitted.maxBody, c.maxBody);
        EXPECT_EQ(admitted.trusted, c.trusted);
        EXPECT_EQ(admitted.refused, c.refused);
        EXPECT_EQ(admitted.refusal.status, c.refusal);
        // The signer is read only when the case is trusted, so the case with a null signer never
        // dereferences it.
        EXPECT_EQ(admitted.sender, c.trusted ? c.signer->id : "");
    }
}

TEST_F(BoxAdmissionTests, ContentLengthIsReadTheOneWayTheServerReadsIt) {
    // Each head is the recorder's own, signed over a body of 3 bytes; only its length field is
    // written another way. None may be read as the signed 3 or as anything else.
    struct Case {
        // The field's name is part of the case because one of them spoils the name, with a space
        // before the colon, and leaves the value correct.
        std::string name;
        std::string field, value;
    };
    const Case cases[] = {
        {"20 digits with leading zeros", "Content-Length", "00000000000000000003"},
        {"a plus sign", "Content-Length", "+3"},
        {"a minus sign", "Content-Length", "-3"},
        {"white space before the colon", "Content-Length ", "3"},
        {"two different fields, as one list", "Content-Length", "3, 4"},
        {"a digit and a letter", "Content-Length", "3x"},
        {"no digits", "Content-Length", ""},
        {"a full-width digit", "Content-Length", "\xef\xbc\x93"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto head = fields(recorder, "PUT", upload, 3, now);
        // The proper field must go first. Otherwise the case with the misspelt name would add a
        // second field beside a valid one and test something else.
        head.erase("Content-Length");
        head[c.field] = c.value;
        BoxHTTP::UsedSignatures nonces;
        const auto admitted =
            BoxHTTP::admission(service, headOf("PUT", upload, head), now, &nonces);
        // The answer is 400, not 401: the length cannot be read, and that is settled whoever
        // signed the head.
        EXPECT_TRUE(admitted.refused);
        EXPECT_FALSE(admitted.trusted);
        EXPECT_EQ(admitted.refusal.status, 400);
    }
    // 19 digits with leading zeros are the signed 3.
    auto head = fields(recorder, "PUT", upload, 3, now);
    // The signature covers the length as a number, not its digits as written, so the padded text
    // still matches the signed 3.
    head["Content-Length"] = "0000000000000000003";
    BoxHTTP::UsedSignatures nonces;
    EXPECT_TRUE(BoxHTTP::admission(service, headOf("PUT", upload, head), now, &nonces).trusted);
}

// Nineteen digits is the longest run that fits 64 bits whatever the digits are: nineteen nines are
// below 18,446,744,073,709,551,615, while twenty nines are above it. The limit counts characters,
// so 3 padded to twenty digits is refused too, and a sign or white space is never skipped.
TEST(ContentLengthTests, DigitsOnlyAndAtMostNineteen) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {"0", 0},
        {"3", 3},
        {"0000000000000000003", 3},
        {"9999999999999999999", 9'999'999'999'999'999'999ULL},
        {"00000000000000000003", std::nullopt},
        {"+3", std::nullopt},
        {"-0", std::nullopt},
        {" 3", std::nullopt},
        {"3 ", std::nullopt},
        {"3,3", std::nullopt},
        {"0x3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(BoxHTTP::contentLength(c.text), c.length);
    }
}

// Follows two senders through one small record to show that a signature is remembered per sender,
// that each sender fills only its own room, and that records leave by age and not to make way for
// newer ones.
TEST(UsedSignaturesTests, KeepsEachForItsWindowAndEachSenderWithinItsOwnRoom) {
    using Take = BoxHTTP::UsedSignatures::Take;
    using Use = BoxHTTP::UsedSignatures::Use;
    // The room of three is for each sender, not for the whole record: a holds three below while b
    // still gets in.
    BoxHTTP::UsedSignatures used(3);
    const std::string a = "00000000000000aa", b = "00000000000000bb";
    EXPECT_EQ(used.take(a, "n1", 1'000, Date(1'000)), Take::fresh);
    EXPECT_EQ(used.take(a, "n1", 1'000, Date(1'000)), Take::used);
    // The same signature of another sender is another request.
    EXPECT_EQ(used.take(b, "n1", 1'000, Date(1'000)), Take::fresh);
    EXPECT_EQ(used.take(a, "n2", 1'100, Date(1'100)), Take::fresh);
    EXPECT_EQ(used.take(a, "n3", 1'200, Date(1'200)), Take::fresh);
    // a's room is full: a is refused, and what b has used stays.
    EXPECT_EQ(used.take(a, "n4", 1'200, Date(1'200)), Take::busy);
    // A known signature is reported as used even when the room is full, so being full never hides
    // a replay.
    EXPECT_EQ(used.take(a, "n2", 1'100, Date(1'200)), Take::used);
    EXPECT_TRUE(used.contains(b, "n1"));
    EXPECT_EQ(used.take(b, "n2", 1'200, Date(1'200)), Take::fresh);
    // Once a signature's own time has left the window, its record goes and makes room.
    EXPECT_EQ(used.take(a, "n5", 1'350, Date(1'350)), Take::fresh);
    // At 1350 n1 is 350 s old and has been dropped, while n2 at 250 s and n3 at 150 s are still
    // inside the window. That left one place for n5.
    EXPECT_EQ(used.size(a), 3u);  // n2, n3, n5
    EXPECT_FALSE(used.contains(a, "n1"));
    // A clock set back keeps what was taken: it ends by its own signing time.
    EXPECT_EQ(used.take(a, "n3", 1'200, Date(900)), Take::used);

    // A head taken to let a body in is answered once as that request, then never again.
    BoxHTTP::UsedSignatures heads;
    // Letting a body in and answering the request are two steps on the same signature. Each step
    // succeeds once, and the first does not use up the second.
    EXPECT_EQ(heads.take(a, "h1", 1'000, Date(1'000), Use::admit), Take::fresh);
    EXPECT_EQ(heads.take(a, "h1", 1'000, Date(1'000), Use::admit), Take::used);
    EXPECT_EQ(heads.take(a, "h1", 1'000, Date(1'000), Use::answer), Take::fresh);
    EXPECT_EQ(heads.take(a, "h1", 1'000, Date(1'000), Use::answer), Take::used);
    // A noted body signature refuses a later answer on it, never the noting request.
    EXPECT_EQ(heads.take(a, "b1", 1'000, Date(1'000), Use::note), Take::fresh);
    EXPECT_EQ(heads.take(a, "b1", 1'000, Date(1'000), Use::note), Take::fresh);
    EXPECT_EQ(heads.take(a, "b1", 1'000, Date(1'000), Use::answer), Take::used);
}

// Each block is one run of the server: leaving it destroys the record, and the next block has only
// the file to read from.
TEST(UsedSignaturesTests, AFileKeepsThemAcrossRestarts) {
    using Take = BoxHTTP::UsedSignatures::Take;
    TempDir dir{"quillmere-used"};
    const auto file = dir / "used-signatures";
    const std::string a = "00000000000000aa";
    {
        BoxHTTP::UsedSignatures used(file, Date(1'000));
        EXPECT_EQ(used.take(a, "n1", 1'000, Date(1'000)), Take::fresh);
        // A signing time with a fraction has to survive being written and read as well.
        EXPECT_EQ(used.take(a, "n2", 1'000.5, Date(1'001)), Take::fresh);
        // Signed 301 s before it is taken, and still fresh: take looks for an earlier use and does
        // not judge the age. By the next start at 1050 it is 350 s old and is left out on reading.
        EXPECT_EQ(used.take(a, "n3", 700, Date(1'001)), Take::fresh);
    }
    {
        BoxHTTP::UsedSignatures used(file, Date(1'050));
        EXPECT_EQ(used.take(a, "n1", 1'000, Date(1'050)), Take::used);
        EXPECT_EQ(used.take(a, "n2", 1'000.5, Date(1'050)), Take::used);
        // n3's window ended on the way.
        EXPECT_EQ(used.size(), 2u);
    }
    // A line a crash cut short is skipped; the rest is read.
    {
        // Appends a time and a sender but no signature and no line end, as if the process had
        // stopped in the middle of writing.
        std::ofstream out(file, std::ios::app);
        out << "1000 00000000000000aa";
    }
    {
        BoxHTTP::UsedSignatures used(file, Date(1'060));
        EXPECT_EQ(used.size(), 2u);
        EXPECT_EQ(used.take(a, "n4", 1'060, Date(1'060)), Take::fresh);
    }
    // A record whose file cannot be written takes nothing.
    BoxHTTP::UsedSignatures unwritable(dir / "missing" / "used-signatures", Date(1'000));
    // The answer is busy and not fresh, because a use that cannot be written down would be
    // forgotten at the next restart and the same signature accepted again.
    EXPECT_EQ(unwritable.take(a, "n1", 1'000, Date(1'000)), Take::busy);
}

}  // namespace
}  // namespace quillmere
