/*
 * Runs the updater against a loopback HTTP server, with feeds signed by keys generated in the
 * test. A FeedServer supplies the feed and the package, and a Fixture supplies the settings,
 * environment, clock and main executor that the updater is built on. A test shapes the feed and
 * the fixture first, then calls make, lets a check start, and calls settle before looking at the
 * outcome. Automatic checks are driven by a planned list instead of real time, so a day passes
 * when the test calls pass.
 */
#include "QuillmereSupport/AppUpdater.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::LoopbackServer;
using testing::PumpMainExecutor;
using testing::TempDir;

namespace fs = std::filesystem;

/// An Ed25519 key of the test's own, standing in for the publisher's.
class SigningKey {
public:
    // The context is needed just for generation; the finished key moves into key_, which frees it
    // with the SigningKey. Each instance generates its own pair, so two of them can act as the
    // right signer and a wrong one.
    SigningKey() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen_init(ctx.get());
        EVP_PKEY_keygen(ctx.get(), &key);
        key_.reset(key);
    }
    std::string publicKeyBase64() const {
        // A raw Ed25519 public key is 32 bytes. The size variable goes in as the buffer's capacity
        // and comes back as the length written.
        Bytes raw(32);
        std::size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
        return base64::encode(raw);
    }
    Bytes sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL refuses
        // a separate digest for it. For the same reason the message is signed in one
        // EVP_DigestSign call, not fed in pieces.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        // An Ed25519 signature is 64 bytes whatever the length of the message.
        Bytes signature(64);
        std::size_t size = signature.size();
        EVP_DigestSign(ctx.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return signature;
    }
    /// A feed document offering `version` at `url` with the digest of `file`.
    std::string feed(const std::string& version, const std::string& url, const Bytes& file) const {
        // The signature covers this exact JSON text, not its Base64 form. Carrying the text as
        // Base64 in the payload keeps its bytes unchanged inside the outer document, so no second
        // serialisation can alter what was signed.
        const auto offer = json::compact(
            {{"version", version}, {"url", url}, {"sha256", crypto::hex(crypto::sha256(file))}});
        return json::compact({{"payload", base64::encode(bytesOf(offer))},
                              {"signature", base64::encode(sign(offer))}});
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

/// A loopback feed server: "/feed" answers the current feed text, "/file" the current file.
struct FeedServer {
    // Read when a request arrives, so a test can replace the text between two checks without
    // restarting the server. It can be filled in after construction, which matters because the
    // offer's URL needs the running server's address.
    std::string feed;
    Bytes file = bytesOf("the new package");
    // Declared last so that it starts after the data its handler reads and is destroyed before it.
    // The handler captures this, so a FeedServer must stay where it was built; the tests pass it
    // by reference.
    LoopbackServer server{[this](const LoopbackServer::Request& r) {
        if (r.target == "/feed")
            return LoopbackServer::Reply{200, {}, bytesOf(feed)};
        if (r.target == "/file")
            return LoopbackServer::Reply{200, {}, file};
        return LoopbackServer::Reply{404, {}, {}};
    }};
};

// Holds what an updater needs from its surroundings. The callbacks given out by make point back
// into this object, so it has to outlive the updater; the tests declare the fixture first, which
// gives that order on destruction.
struct Fixture {
    /// A boot clock of the test's own: the planned waits, run when the test says the time has come.
    struct Plan {
        double seconds;
        std::function<void()> work;
    };
    TempDir dir;
    // Read inside make, so it has to be set before that call. It turns on both the fake timer and
    // the settings file.
    bool bootClock = false;
    std::vector<Plan> planned;
    /// Lets the earliest planned wait pass.
    void pass() {
        ASSERT_FALSE(planned.empty());
        // The plan is moved out and erased before it runs, because its work may plan the next day
        // and push onto this same vector. A reference to the front element would not survive that.
        auto plan = std::move(planned.front());
        planned.erase(planned.begin());
        plan.work();
    }
    std::shared_ptr<PumpMainExecutor> main = std::make_shared<PumpMainExecutor>();
    Json info = Json::object();
    std::map<std::string, std::string> env;

    std::unique_ptr<AppUpdater> make() {
        AppUpdater::Options o;
        o.info = [this] { return AppInfo{info}; };
        // Looks names up in the test's own map, so variables set on the machine running the tests
        // cannot reach the updater.
        o.environment = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end())
                return std::nullopt;
            return it->second;
        };
        // The baseline for the offers in these tests: a feed with 1.0.0 has nothing newer, while
        // 1.1.0 and above are offers.
        o.currentVersion = "1.0.0";
        o.downloads = dir / "updates";
        o.timeout = 5;
        if (bootClock) {
            o.settingsFile = dir / "config" / "updates.json";
            // Records the wait and returns at once. The updater has no way to take an entry back:
            // it leaves the list when pass runs it or a test clears the list. The size checks in
            // the tests depend on this.
            o.afterOnBootClock = [this](double seconds, std::function<void()> work) {
                planned.push_back({seconds, std::move(work)});
            };
        }
        return std::make_unique<AppUpdater>(main, o);
    }
    void settle(AppUpdater& updater) {
        // The wait comes first so that work the check posts to the main executor is already queued
        // when pump runs it. Pumping first could leave the result undelivered when the test looks
        // at it.
        updater.waitForCheck();
        main->pump();
    }
};

TEST(AppUpdaterTests, WithoutTheFeedOrTheKeyEverythingIsInert) {
    FeedServer feed;
    SigningKey key;
    // The rows have neither setting, the feed alone, the key alone, and a feed with a key that is
    // too short. The test feed variable is set for all four, which shows that it cannot stand in
    // for a missing or bad configuration.
    const Json infos[] = {
        Json::object(),
        {{AppInfo::updateFeedKey, feed.server.url() + "/feed"}},
        {{AppInfo::updatePublicKeyKey, key.publicKeyBase64()}},
        {{AppInfo::updateFeedKey, feed.server.url() + "/feed"},
         {AppInfo::updatePublicKeyKey, "short"}},
    };
    for (const auto& info : infos) {
        Fixture f;
        f.info = info;
        f.env["QUILLMERE_UPDATE_TEST_FEED"] = feed.server.url() + "/feed";
        auto updater = f.make();
        int activated = 0;
        updater->onActivate = [&] { ++activated; };
        EXPECT_FALSE(updater->isAvailable());
        EXPECT_FALSE(updater->canCheck());
        EXPECT_FALSE(updater->automaticallyChecks());
        updater->setAutomaticallyChecks(true);
        EXPECT_FALSE(updater->automaticallyChecks());
        updater->checkForUpdates();
        f.settle(*updater);
        // Asking for a check still activates once, even though no check follows.
        EXPECT_EQ(activated, 1);
        EXPECT_FALSE(updater->updateAvailable());
    }
    // The server is shared by all four rows, so this zero covers every one of them.
    EXPECT_EQ(feed.server.requestCount(), 0);
}

TEST(AppUpdaterTests, ASignedNewerOfferIsShownThenClearedWhenTheFeedNoLongerHasOne) {
    FeedServer feed;
    SigningKey key;
    feed.feed = key.feed("1.2.0", feed.server.url() + "/file", feed.file);
    Fixture f;
    f.info = {{AppInfo::updateFeedKey, feed.server.url() + "/feed"},
              {AppInfo::updatePublicKeyKey, key.publicKeyBase64()}};
    auto updater = f.make();
    int changes = 0;
    updater->onUpdateAvailableChanged = [&] { ++changes; };
    EXPECT_TRUE(updater->isAvailable());
    EXPECT_TRUE(updater->canCheck());
    updater->checkForUpdates();
    f.settle(*updater);
    EXPECT_EQ(updater->updateAvailable(), "1.2.0");
    EXPECT_FALSE(updater->downloaded());  // only a test feed downloads on its own
    EXPECT_EQ(changes, 1);

    // The same version as the running one is not newer, so the earlier offer of 1.2.0 is withdrawn
    // and the change callback fires a second time.
    feed.feed = key.feed("1.0.0", feed.server.url() + "/file", feed.file);
    updater->checkForUpdates();
    f.settle(*updater);
    EXPECT_FALSE(updater->updateAvailable());
    EXPECT_EQ(changes, 2);
}

TEST(AppUpdaterTests, ATestFeedChecksAtStartAndKeepsAVerifiedDownload) {
    FeedServer feed;
    SigningKey key;
    feed.feed = key.feed("2.0.0", feed.server.url() + "/file", feed.file);
    Fixture f;
    // The .invalid domain is reserved and never resolves, so an answer can come only from the
    // address in the environment. The public key is still taken from the app's info.
    f.info = {{AppInfo::updateFeedKey, "https://updates.invalid/feed"},
              {AppInfo::updatePublicKeyKey, key.publicKeyBase64()}};
    f.env["QUILLMERE_UPDATE_TEST_FEED"] = feed.server.url() + "/feed";
    auto updater = f.make();
    // Nothing calls checkForUpdates here; building the updater with a test feed is enough to start
    // the check and the download.
    f.settle(*updater);
    EXPECT_EQ(updater->updateAvailable(), "2.0.0");
    EXPECT_FALSE(updater->checkResult());  // nobody asked: an automatic check tells no result
    ASSERT_TRUE(updater->downloaded());
    std::ifstream in(*updater->downloaded(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the new package");
    // Kept, never made runnable.
    EXPECT_EQ(fs::status(*updater->downloaded()).permissions() & fs::perms::owner_exec,
              fs::perms::none);
}

TEST(AppUpdaterTests, AutomaticChecksRunAtStartAndDailyAndTheSwitchIsKept) {
    FeedServer feed;
    SigningKey key;
    feed.feed = key.feed("1.0.0", feed.server.url() + "/file", feed.file);
    Fixture f;
    f.bootClock = true;
    f.info = {{AppInfo::updateFeedKey, feed.server.url() + "/feed"},
              {AppInfo::updatePublicKeyKey, key.publicKeyBase64()}};

    auto updater = f.make();
    EXPECT_TRUE(updater->automaticallyChecks());  // on until the user turns it off
    f.settle(*updater);
    EXPECT_EQ(feed.server.requestCount(), 1);  // at start
    EXPECT_FALSE(updater->updateAvailable());
    ASSERT_EQ(f.planned.size(), 1u);
    EXPECT_EQ(f.planned[0].seconds, 24 * 60 * 60);

    // A day later the feed has a newer version: it is offered as a check on request would.
    feed.feed = key.feed("1.1.0", feed.server.url() + "/file", feed.file);
    f.pass();
    f.settle(*updater);
    EXPECT_EQ(feed.server.requestCount(), 2);
    EXPECT_EQ(updater->updateAvailable(), "1.1.0");
    EXPECT_FALSE(updater->downloaded());
    ASSERT_EQ(f.planned.size(), 1u);  // and the next day is planned

    // Off: the planned check does nothing, and the choice outlives the process.
    updater->setAutomaticallyChecks(false);
    // Switching off did not remove the plan from the list, so it still comes due. It must then
    // make no request and plan no further day.
    f.pass();
    f.settle(*updater);
    EXPECT_EQ(feed.server.requestCount(), 2);
    EXPECT_TRUE(f.planned.empty());
    updater.reset();
    // Runs whatever the old updater left on the main executor before a new one is built on the
    // same fixture. The new one finds the saved choice because the settings file sits in the
    // fixture's directory, which outlives both.
    f.main->pump();

    updater = f.make();
    EXPECT_FALSE(updater->automaticallyChecks());
    f.settle(*updater);
    EXPECT_EQ(feed.server.requestCount(), 2);  // no check at start
    EXPECT_TRUE(f.planned.empty());

    // On again: kept, and checking again from the next start.
    updater->setAutomaticallyChecks(true);
    ASSERT_EQ(f.planned.size(), 1u);
    updater.reset();
    f.main->pump();
    // The waiting plan belongs to the updater just destroyed. Dropping it keeps the later pass
    // from running that one in place of the new updater's plan.
    f.planned.clear();
    updater = f.make();
    EXPECT_TRUE(updater->automaticallyChecks());
    f.settle(*updater);
    EXPECT_EQ(feed.server.requestCount(), 3);
    EXPECT_EQ(updater->updateAvailable(), "1.1.0");

    // Turning it off and on again, however often, leaves one plan, and it runs: no timer is
    // left waiting for nothing.
    for (int i = 0; i < 5; ++i) {
        updater->setAutomaticallyChecks(false);
        updater->setAutomaticallyChecks(true);
    }
    // The start planned one wait, and entries cannot be withdrawn, so a size of 1 after ten
    // switches means that turning the checks on again reuses the waiting plan instead of adding
    // another.
    ASSERT_EQ(f.planned.size(), 1u);
    f.pass();
    f.settle(*updater);
    EXPECT_EQ(feed.server.requestCount(), 4);
    ASSERT_EQ(f.planned.size(), 1u);  // the next day
}

TEST(AppUpdaterTests, WithoutAFeedNoAutomaticCheckIsPlannedAndTheSwitchStaysOff) {
    Fixture f;
    f.bootClock = true;
    auto updater = f.make();
    EXPECT_FALSE(updater->automaticallyChecks());
    updater->setAutomaticallyChecks(true);
    EXPECT_FALSE(updater->automaticallyChecks());
    EXPECT_TRUE(f.planned.empty());
    // A refused switch must not be written either, or the choice could appear later from a file
    // the user never meant to create.
    EXPECT_FALSE(fs::exists(f.dir / "config" / "updates.json"));
}

TEST(AppUpdaterTests, ACheckTheUserStartedSaysWhatItFoundOrWhyItFailed) {
    SigningKey key, stranger;
    struct Case {
        std::string name;
        // A function rather than a string, because the address exists only once the row's own
        // server is running. It also fills in the feed before the address goes into the fixture.
        std::function<std::string(FeedServer&)> feedAddress;  // the feed as the test shapes it
        // No value means that the result text is gone once the check ends, as with an offer, which
        // is shown through updateAvailable instead.
        std::optional<std::string> result;
    };
    const auto feedAt = [](FeedServer& s) { return s.server.url() + "/feed"; };
    const std::vector<Case> cases{
        {"nothing newer",
         [&](FeedServer& s) {
             s.feed = key.feed("1.0.0", s.server.url() + "/file", s.file);
             return feedAt(s);
         },
         "新しい版はありません（1.0.0 が最新です）"},
        {"an offer shows as the offer",
         [&](FeedServer& s) {
             s.feed = key.feed("1.2.0", s.server.url() + "/file", s.file);
             return feedAt(s);
         },
         std::nullopt},
        {"no feed at the address", [&](FeedServer& s) { return s.server.url() + "/missing"; },
         "アップデートを確認できませんでした: 配信先が答えませんでした（HTTP 404）"},
        {"signed by another key",
         [&](FeedServer& s) {
             s.feed = stranger.feed("3.0.0", s.server.url() + "/file", s.file);
             return feedAt(s);
         },
         "アップデートを確認できませんでした: 配信された版の一覧の署名を確かめられません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedServer feed;
        Fixture f;
        f.info = {{AppInfo::updateFeedKey, c.feedAddress(feed)},
                  {AppInfo::updatePublicKeyKey, key.publicKeyBase64()}};
        auto updater = f.make();
        int changes = 0;
        updater->onCheckResultChanged = [&] { ++changes; };
        EXPECT_FALSE(updater->checkResult());  // nobody asked yet
        updater->checkForUpdates();
        // Set during the call itself, before the main executor is pumped, so the user sees at once
        // that a check is under way.
        EXPECT_EQ(updater->checkResult(), "アップデートを確認しています…");
        f.settle(*updater);
        EXPECT_EQ(updater->checkResult(), c.result);
        // One change for the progress text and one for the outcome. Clearing the text when there
        // is an offer counts as a change too.
        EXPECT_EQ(changes, 2);
    }

    // A feed that cannot be reached at all is said in our words, not the HTTP library's.
    std::string closed;
    {
        // The server is destroyed at the end of this block, leaving a well-formed address with
        // nothing listening behind it. That gives a refused connection, not an HTTP error like the
        // 404 above.
        FeedServer gone;
        closed = gone.server.url() + "/feed";
    }
    Fixture f;
    f.info = {{AppInfo::updateFeedKey, closed},
              {AppInfo::updatePublicKeyKey, key.publicKeyBase64()}};
    auto updater = f.make();
    updater->checkForUpdates();
    f.settle(*updater);
    ASSERT_TRUE(updater->checkResult());
    EXPECT_EQ(*updater->checkResult(),
              "アップデートを確認できませんでした: "
              "相手につながりません（動いていないか、ネットワークが届いていません）");
}

TEST(AppUpdaterTests, ABadSignatureOrAWrongDownloadChangesNothing) {
    SigningKey key, stranger;
    struct Case {
        std::string name;
        // Applied to a running server before the updater is built, since the check starts during
        // make.
        std::function<void(FeedServer&)> spoil;
    };
    const Case cases[] = {
        {"signed by another key",
         [&](FeedServer& s) { s.feed = stranger.feed("3.0.0", s.server.url() + "/file", s.file); }},
        {"payload changed after signing",
         [&](FeedServer& s) {
             auto doc = json::parse(key.feed("3.0.0", s.server.url() + "/file", s.file)).value();
             const auto other = json::compact({{"version", "3.0.1"},
                                               {"url", s.server.url() + "/file"},
                                               {"sha256", crypto::hex(crypto::sha256(s.file))}});
             // Replaces the payload but keeps the signature made for 3.0.0. The new offer is valid
             // JSON with a correct digest, so the signature is the one thing that can turn it
             // down.
             doc["payload"] = base64::encode(bytesOf(other));
             s.feed = json::compact(doc);
         }},
        {"download differs from the signed digest",
         [&](FeedServer& s) {
             s.feed = key.feed("3.0.0", s.server.url() + "/file", s.file);
             // The order matters: the digest has to be taken from the old file before it is
             // replaced. The feed then passes the signature check and the mismatch shows up only
             // after the download.
             s.file = bytesOf("something else");
         }},
        {"not a feed", [&](FeedServer& s) { s.feed = "<html>"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedServer feed;
        c.spoil(feed);
        Fixture f;
        f.info = {{AppInfo::updateFeedKey, "https://updates.invalid/feed"},
                  {AppInfo::updatePublicKeyKey, key.publicKeyBase64()}};
        // Going through the test feed makes the updater download on its own, which the digest row
        // needs in order to get as far as the file.
        f.env["QUILLMERE_UPDATE_TEST_FEED"] = feed.server.url() + "/feed";
        auto updater = f.make();
        f.settle(*updater);
        EXPECT_FALSE(updater->updateAvailable());
        EXPECT_FALSE(updater->downloaded());
        // Accepts a directory that was never created as well as an empty one, so a rejected
        // download may not leave even a partial file behind.
        EXPECT_TRUE(!fs::exists(f.dir / "updates") || fs::is_empty(f.dir / "updates"));
        // A failed check must end properly and leave the updater ready for the next one.
        EXPECT_TRUE(updater->canCheck());
    }
}

TEST(AppUpdaterTests, VersionsCompareByTheirNumbers) {
    struct Case {
        const char *a, *b;
        bool newer;
    };
    // Parts compare as numbers: 1.10 beats 1.9 because 10 is above 9, and 1.01 equals 1.1, so
    // neither is newer. Missing parts count as zero, making 1.0 and 1.0.0 equal. The row with
    // twenty nines is too large for a 64-bit integer and must still compare as the bigger number.
    const Case cases[] = {
        {"1.10", "1.9", true},   {"1.9", "1.10", false}, {"1.0.1", "1.0", true},
        {"1.0", "1.0.0", false}, {"2", "1.99.99", true}, {"1.0", "1.0", false},
        {"1.0b", "1.0a", true},  {"1.0b", "1.0", true},  {"10", "2", true},
        {"1a", "10", false},     {"2", "1a", true},      {"1.10", "1.9a", true},
        {"1.01", "1.1", false},  {"1.1", "1.01", false}, {"1.99999999999999999999", "1.9", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateFeed::isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(AppUpdaterTests, VersionOrderIsTotalWhenNumbersAndTextMix) {
    // Each row is newer than the row before it; versions on one row are the same version.
    const std::vector<std::vector<std::string>> ascending = {
        {""},         {"0", "0.0", "00"},
        {"0a"},       {"1", "1.0", "1.0.0", "01"},
        {"1.0-beta"}, {"1.0a", "1.0a.0"},
        {"1.0b"},     {"1.1", "1.01"},
        {"1.9"},      {"1.9a"},
        {"1.10"},     {"1.10.1"},
        {"1.10rc1"},  {"1.10rc2"},
        {"1.10rc10"}, {"1a"},
        {"2", "2.0"}, {"2a"},
        {"10"},       {"10a"},
        {"a"},        {"b.1"},
    };
    // Flattens the table, in which most source lines hold two rows, so the rank counts inner lists
    // and not lines. Spellings from one list share a rank: "1", "1.0" and "01" must not be newer
    // than one another.
    std::vector<std::pair<std::string, std::size_t>> all;  // version, its rank
    for (std::size_t rank = 0; rank < ascending.size(); ++rank)
        for (const auto& v : ascending[rank])
            all.emplace_back(v, rank);
    // Every pair is tried in both directions and each version also against itself, so the test
    // catches an order that claims a is newer than b and b newer than a.
    for (const auto& [a, rankA] : all)
        for (const auto& [b, rankB] : all)
            EXPECT_EQ(UpdateFeed::isNewer(a, b), rankA > rankB)
                << '"' << a << "\" vs \"" << b << '"';

    // The loop that was seen once: "10" > "2", "1a" > "10", "2" > "1a".
    const std::vector<std::string> sample = {"10", "2", "1a", "1.10", "1.9a", "1.0b", "1.0"};
    // Tries all triples of the sample and tests those where a beats b and b beats c. For example,
    // "10" over "2" and "2" over "1a" must also give "10" over "1a".
    for (const auto& a : sample)
        for (const auto& b : sample)
            for (const auto& c : sample)
                if (UpdateFeed::isNewer(a, b) && UpdateFeed::isNewer(b, c)) {
                    EXPECT_TRUE(UpdateFeed::isNewer(a, c)) << a << " > " << b << " > " << c;
                }
}

}  // namespace
}  // namespace quillmere
