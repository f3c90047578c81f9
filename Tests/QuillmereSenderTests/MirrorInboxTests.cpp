/*
 * Runs the inbox against a fake library over HTTP. A test puts batches there for the recorder; a
 * scan then lists them, fetches each one, applies it to the local copy and deletes it at the
 * library. What happened is read from three places: the scan's report, the library's request log
 * with its remaining files, and the rows in the copy. Intercepts replace single answers to bring
 * about odd listings and failures. The last test calls open directly on sealed envelopes, without
 * a scan.
 */
#include "QuillmereSender/MirrorInbox.hpp"

#include <gtest/gtest.h>

#include "FakeLibrary.hpp"
#include "MirrorFixtures.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "Support/Checked.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere {
namespace {

using testing::FakeLibrary;
using testing::LoopbackServer;
using testing::mirrorBatch;
using testing::TestLibrary;

// Holds a new library, recorder and copy for each test. The inbox is left to the test body,
// because it carries state from scan to scan, and a test may need a second one over the same copy.
class MirrorInboxTests : public ::testing::Test {
protected:
    FakeLibrary library;
    Identity recorder = Identity::make("録音機");
    TestLibrary copy;

    // Approval comes before any request, so a refusal seen in a test stems from the batch or the
    // intercept and not from pairing.
    void SetUp() override { library.receiver.approve(recorder.card()); }

    BoxClient client() { return BoxClient(library.url(), recorder, library.card(), 5); }
    // Each scan gets a new client, so whatever lasts from one scan to the next is held by the
    // inbox or the copy.
    MirrorInbox::Report scan(MirrorInbox& inbox) {
        return inbox.scan(client(), recorder, library.card());
    }
    std::int64_t conversations() {
        // COUNT gives one row even for an empty table, so at(0) holds before anything has been
        // applied.
        return *copy.db().query("SELECT COUNT(*) AS n FROM conversations").at(0).int_("n");
    }
    /// Requests of the recorder to the mirror routes, in order, without the "/v1/mirror" part.
    std::vector<std::string> mirrorRequests() {
        // Entries are kept whole, as method, space and target, for example "GET /v1/mirror".
        std::vector<std::string> out;
        for (const auto& r : library.requests())
            if (r.find("/v1/mirror") != std::string::npos)
                out.push_back(r);
        return out;
    }
};

TEST_F(MirrorInboxTests, EmptyListGivesANewReportAndAsksNothingElse) {
    MirrorInbox inbox(copy.shared());
    // Comparing with a default report covers its fields together, so an unexpected count or
    // failure text also fails here.
    EXPECT_EQ(scan(inbox), MirrorInbox::Report{});
    EXPECT_EQ(library.requests(), (std::vector<std::string>{"GET /v1/mirror"}));
}

TEST_F(MirrorInboxTests, BatchesAreTakenInNameOrderWhateverOrderTheLibraryListsThem) {
    library.putMirror(mirrorBatch(library.identity.id, 1, 0, true, {11, 12}), recorder.card());
    library.putMirror(mirrorBatch(library.identity.id, 1, 1, false, {13}), recorder.card());
    // Only the listing is replaced, with the two names in reverse; returning nullopt leaves the
    // other requests to the fake library. Names are made of generation and sequence, so generation
    // 1, sequence 0 is 000001-00000000 and sorts first. Taken as listed, sequence 1 would come
    // before the reset batch it depends on.
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            if (r.method == "GET" && r.target == "/v1/mirror")
                return library.signedReply(
                    r, recorder.card(), 200,
                    bytesOf(R"(["000001-00000001.qmenv","000001-00000000.qmenv"])"));
            return std::nullopt;
        });
    MirrorInbox inbox(copy.shared());
    const auto report = scan(inbox);
    EXPECT_EQ(report.applied, 2);
    EXPECT_EQ(report.upserted, 3);
    EXPECT_EQ(report.waiting, 0);
    EXPECT_EQ(conversations(), 3);
    // Each batch is deleted before the next one is fetched, so a scan that breaks off leaves only
    // batches not yet finished.
    EXPECT_EQ(mirrorRequests(), (std::vector<std::string>{
                                    "GET /v1/mirror",
                                    "GET /v1/mirror/000001-00000000.qmenv",
                                    "DELETE /v1/mirror/000001-00000000.qmenv",
                                    "GET /v1/mirror/000001-00000001.qmenv",
                                    "DELETE /v1/mirror/000001-00000001.qmenv",
                                }));
    EXPECT_TRUE(library.mirrorFiles(recorder.card()).empty());
}

TEST_F(MirrorInboxTests,
       AnotherLibrarysBatchIsNeverAppliedNorDeletedAndIsReportedFromItsFifthFailure) {
    // The library id inside the batch differs from that of the paired library, although the batch
    // lies in the recorder's own folder there.
    library.putMirror(mirrorBatch("ffffffffffffffff", 1, 0, true, {11}), recorder.card());
    MirrorInbox inbox(copy.shared());
    const std::string failure =
        "000001-00000000.qmenv: " +
        TransferError::badEnvelope("ほかの受け手宛ての会話です").description();
    for (int attempt = 1; attempt <= 7; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto report = scan(inbox);
        EXPECT_EQ(report.applied + report.stale + report.waiting, 0);
        // Attempts 1 to 4 report nothing; attempts 5, 6 and 7 each report the same single line, so
        // the text stays in view without piling up.
        EXPECT_EQ(report.failed,
                  attempt < 5 ? std::vector<std::string>{} : std::vector<std::string>{failure});
    }
    EXPECT_EQ(conversations(), 0);
    EXPECT_EQ(library.mirrorFiles(recorder.card()).size(), 1u);
    EXPECT_EQ(library.count("DELETE"), 0);

    // A new process counts from zero again.
    MirrorInbox restarted(copy.shared());
    // The second inbox shares the copy but is silent for four scans again, which shows that
    // failures are counted in the inbox object and not in the copy.
    for (int attempt = 1; attempt <= 5; ++attempt)
        EXPECT_EQ(scan(restarted).failed.size(), attempt < 5 ? 0u : 1u) << attempt;
}

TEST_F(MirrorInboxTests, WaitingBatchStaysUntilItsResetBatchArrives) {
    // Sequence 1 of generation 2 arrives without sequence 0, the reset batch that opens the
    // generation.
    library.putMirror(mirrorBatch(library.identity.id, 2, 1, false, {21}), recorder.card());
    MirrorInbox inbox(copy.shared());
    // Waiting is counted anew in each scan and is not a failure. The batch must stay at the
    // library, since nothing of it has been applied yet.
    for (int i = 0; i < 2; ++i) {
        const auto report = scan(inbox);
        EXPECT_EQ(report.waiting, 1);
        EXPECT_EQ(report.applied, 0);
        EXPECT_TRUE(report.failed.empty());
    }
    EXPECT_EQ(library.count("DELETE"), 0);
    // The reset batch is put there later but sorts first by name, so a single scan applies it and
    // then the batch that waited.
    library.putMirror(mirrorBatch(library.identity.id, 2, 0, true, {20}), recorder.card());
    const auto report = scan(inbox);
    EXPECT_EQ(report.applied, 2);
    EXPECT_EQ(report.waiting, 0);
    EXPECT_TRUE(library.mirrorFiles(recorder.card()).empty());
    EXPECT_EQ(scan(inbox), MirrorInbox::Report{});
}

TEST_F(MirrorInboxTests, AConversationTheCopyCannotHoldIsRefusedAndTheBatchesAfterItApply) {
    // This is 549755813888, the number looked for in the refusal text below.
    constexpr std::int64_t tooLarge = std::int64_t{1} << 39;
    auto first = mirrorBatch(library.identity.id, 1, 0, true, {11, tooLarge, 0, 12});
    // The fixture derives the start from the id, which for tooLarge lies about two quadrillion
    // seconds after the base. Both refused conversations get the base as their start; for id 0
    // that is the value it already has.
    for (auto& c : first.conversations)
        if (c.id == tooLarge || c.id == 0)
            c.startedAt = Date(1'797'000'000);
    // A deletion of the same id is sent along as well. It must not stop the batch or add a third
    // entry to the refusals.
    first.deleted = {{tooLarge, Date(1'797'100'000)}};
    library.putMirror(first, recorder.card());
    library.putMirror(mirrorBatch(library.identity.id, 1, 1, false, {13}), recorder.card());

    MirrorInbox inbox(copy.shared());
    // Refusals are expected in the order of the batch, tooLarge before 0.
    const std::vector<std::string> refused{MirrorInbox::refusedText(tooLarge),
                                           MirrorInbox::refusedText(0)};
    const auto report = scan(inbox);
    // A batch with refused conversations still counts as applied and is deleted. The three upserts
    // are 11 and 12 from the first batch and 13 from the second.
    EXPECT_EQ(report.applied, 2);
    EXPECT_EQ(report.upserted, 3);
    EXPECT_EQ(report.failed, refused);
    EXPECT_NE(quillmere::testing::item(refused, 0).find("549755813888"), std::string::npos)
        << quillmere::testing::item(refused, 0);
    EXPECT_EQ(conversations(), 3);
    EXPECT_TRUE(library.mirrorFiles(recorder.card()).empty());

    // Still in view in later reports, until a reset batch starts the copy afresh.
    EXPECT_EQ(scan(inbox).failed, refused);
    library.putMirror(mirrorBatch(library.identity.id, 2, 0, true, {21}), recorder.card());
    const auto reset = scan(inbox);
    EXPECT_EQ(reset.applied, 1);
    EXPECT_TRUE(reset.failed.empty());
    // Only 21 is left: the reset batch of generation 2 removed the three conversations of
    // generation 1 along with the remembered refusals.
    EXPECT_EQ(conversations(), 1);
}

TEST_F(MirrorInboxTests, AppliedBatchWhoseDeletionFailsCountsAndIsMetAgain) {
    library.putMirror(mirrorBatch(library.identity.id, 1, 0, true, {11}), recorder.card());
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            // Listing and download still work; only the deletion after applying gets a 500.
            if (r.method == "DELETE")
                return LoopbackServer::Reply{500, {}, {}};
            return std::nullopt;
        });
    MirrorInbox inbox(copy.shared());
    const auto first = scan(inbox);
    // The data is already in the copy, so the failed deletion neither takes back the count nor
    // adds a failure.
    EXPECT_EQ(first.applied, 1);
    EXPECT_TRUE(first.failed.empty());
    EXPECT_EQ(library.mirrorFiles(recorder.card()).size(), 1u);

    library.setIntercept(nullptr);
    const auto second = scan(inbox);
    // The sum accepts the repeated batch as either applied or stale. What matters is that it is
    // deleted this time and that the copy still holds one conversation.
    EXPECT_EQ(second.applied + second.stale, 1);
    EXPECT_TRUE(library.mirrorFiles(recorder.card()).empty());
    EXPECT_EQ(conversations(), 1);
}

TEST_F(MirrorInboxTests, FailedListingIsTheOnlyFailure) {
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            if (r.target == "/v1/mirror")
                return library.signedReply(r, recorder.card(), 503,
                                           bytesOf(R"({"error":"準備中"})"));
            return std::nullopt;
        });
    MirrorInbox inbox(copy.shared());
    const auto report = scan(inbox);
    // A failed listing is reported on the first scan, unlike a failing batch, which is held back
    // until its fifth. The text joins the status with the error from the JSON body.
    EXPECT_EQ(report.failed,
              (std::vector<std::string>{"届いた会話の一覧を取れません: " +
                                        TransferError::rejected(503, "準備中").description()}));
    EXPECT_EQ(report.applied + report.waiting + report.stale + report.downloading, 0);
}

TEST_F(MirrorInboxTests, OpenChecksKindFormatVersionAndLibrary) {
    // Seals with the paired library's key for the recorder, so the envelope itself opens and a
    // refusal comes from the checks on its kind and content.
    const auto seal = [&](const Bytes& payload, EnvelopeMeta::Kind kind) {
        EnvelopeMeta meta;
        meta.kind = kind;
        meta.name = "mirror";
        meta.ext = "json";
        return Envelope::seal(payload, meta, library.identity, recorder.card());
    };
    auto newer = mirrorBatch(library.identity.id, 1, 0, true, {1});
    newer.v = 2;
    struct Case {
        const char* what;
        Bytes envelope;
        std::string reason;
    };
    // The audio case carries a valid batch, so only the kind is wrong. The newer format has a
    // message of its own, apart from that for an unreadable payload.
    const Case cases[] = {
        {"audio envelope",
         seal(mirrorBatch(library.identity.id, 1, 0, true, {1}).jsonData(),
              EnvelopeMeta::Kind::audio),
         "会話の封筒ではありません"},
        {"not a batch", seal(bytesOf("{\"x\":1}"), EnvelopeMeta::Kind::mirror),
         "届いた会話を読めません。Quillmere Recorder を更新してください"},
        {"newer format", seal(newer.jsonData(), EnvelopeMeta::Kind::mirror),
         "Quillmere が新しい版です。Quillmere Recorder を更新してください"},
        {"another library",
         seal(mirrorBatch("0123456789abcdef", 1, 0, true, {1}).jsonData(),
              EnvelopeMeta::Kind::mirror),
         "ほかの受け手宛ての会話です"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            MirrorInbox::open(c.envelope, recorder, library.card());
            // Reached only when open returns without throwing, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << "opened";
        } catch (const TransferError& e) {
            EXPECT_EQ(e, TransferError::badEnvelope(c.reason));
        }
    }
    const auto good = mirrorBatch(library.identity.id, 1, 0, true, {1});
    // The expected batch also goes through JSON, so both sides have had the same encoding and
    // decoding.
    EXPECT_EQ(MirrorInbox::open(seal(good.jsonData(), EnvelopeMeta::Kind::mirror), recorder,
                                library.card()),
              MirrorBatch::fromJSON(good.jsonData()));
    // Sealed by someone else than the paired library: the envelope's own error.
    const auto stranger = Identity::make("他人");
    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::mirror;
    EXPECT_THROW(MirrorInbox::open(Envelope::seal(good.jsonData(), meta, stranger, recorder.card()),
                                   recorder, library.card()),
                 TransferError);
}

}  // namespace
}  // namespace quillmere
