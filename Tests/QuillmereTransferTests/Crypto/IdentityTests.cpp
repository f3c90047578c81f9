/*
 * Tests how an identity is made, stored and read back, and how its public card is encoded and
 * turned into a check code. Small helpers read modes and contents straight from the file system,
 * so the code under test does not judge its own output. The disk tests each work in their own
 * TempDir and hold to two rules: the key file ends up readable by its owner alone, and
 * loadOrCreate never replaces a file that is there. The closing tests cover failing saves and
 * several processes creating one identity at once.
 */
#include "QuillmereTransfer/Crypto/Identity.hpp"

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "QuillmereTransfer/Basics/AtomicFile.hpp"
#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "Support/ProcessRace.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Keeps just the permission bits, so the file type in st_mode does not disturb comparisons with
// 0600 or 0700. st starts zeroed: if stat fails, the expectation reports it and the result is 0
// instead of stray memory.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// Reads in binary mode so that the bytes are compared as they are on disk. A path that cannot be
// opened gives an empty string.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode changes. chmod is not subject to the umask, which makes the mode exact on any machine.
void write(const fs::path& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

TEST(IdentityTests, LoadOrCreateMakesAPrivateFileOnceAndKeepsIt) {
    TempDir root;
    // Sender and library keep their keys in separate files of one folder, so both roles can live
    // under the same root.
    const fs::path path = Identity::senderFile(root.path());
    EXPECT_EQ(path, root / "keys" / "sender.json");
    EXPECT_EQ(Identity::libraryFile(root.path()), root / "keys" / "library.json");

    const Identity made = Identity::loadOrCreate(path, "Studio Mac");
    EXPECT_TRUE(fs::is_directory(root / "keys"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(made.name, "Studio Mac");

    // The name counts only when the identity is first made; with a file present it is ignored and
    // the stored name comes back.
    const Identity again = Identity::loadOrCreate(path, "Another name");
    EXPECT_EQ(again, made);
    EXPECT_EQ(again.name, "Studio Mac");
    EXPECT_EQ(again.card(), made.card());
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "keys"), fs::directory_iterator()), 1);
}

// Twenty identities are made because a slip that depends on the digits, such as a lost leading
// zero, would show in only some of them.
TEST(IdentityTests, NewIdentitiesHaveHexIDsAndWholeSeconds) {
    TempDir root;
    for (int i = 0; i < 20; ++i) {
        // The fraction is cut off, not rounded: rounding .75 would give 1765770001. The file
        // stores whole seconds, so a kept fraction would make the loaded identity differ from the
        // one saved.
        const Identity identity = Identity::make("n", Date(1765770000.75));
        ASSERT_EQ(identity.id.size(), 16u);
        EXPECT_EQ(identity.id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(identity.created, Date(1765770000));
        const fs::path path = root / ("id" + std::to_string(i) + ".json");
        identity.save(path);
        const auto loaded = Identity::load(path);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, identity);
        EXPECT_EQ(loaded->card(), identity.card());
    }
}

TEST(IdentityTests, SavingMakesAnExistingFilePrivateAndRenamingKeepsTheKey) {
    TempDir root;
    const fs::path path = root / "keys" / "library.json";
    // The old file is readable by others and is no identity at all. Saving must neither take over
    // its mode nor depend on its contents.
    write(path, "old", 0644);
    Identity identity = Identity::make("Library");
    identity.save(path);
    EXPECT_EQ(modeOf(path), 0600u);

    // Only the name changes between the two saves, so an equal private key shows that saving
    // writes the key it was given and makes no new one.
    identity.name = "Renamed";
    identity.save(path);
    const auto loaded = Identity::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "Renamed");
    EXPECT_EQ(loaded->privateKey, identity.privateKey);
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(IdentityTests, SavingMakesTheMissingKeyFoldersForTheOwnerAlone) {
    // The keys folder holds the private key: a permissive umask must not open it to others.
    TempDir root;
    // With an empty umask, a folder created with the usual default would come out as 0777, so the
    // modes below must have been asked for explicitly. The umask belongs to the whole process,
    // which is why it is put back right after the save.
    const mode_t previous = ::umask(0);
    Identity::make("Library").save(root / "data" / "keys" / "library.json");
    ::umask(previous);
    // The outer folder matters as well: whoever may write to it could rename the keys folder and
    // put another in its place.
    EXPECT_EQ(modeOf(root / "data"), 0700u);
    EXPECT_EQ(modeOf(root / "data" / "keys"), 0700u);
    EXPECT_EQ(modeOf(root / "data" / "keys" / "library.json"), 0600u);
}

TEST(IdentityTests, FileHoldsTheFourKeysInBoxStyle) {
    TempDir root;
    const fs::path path = root / "k.json";
    // The name combines characters outside ASCII with a slash: the former must be written as they
    // are, the latter escaped. Date(0) gives a time text that is easy to check.
    const Identity identity = Identity::make("名前/1", Date(0));
    identity.save(path);
    const std::string text = contentsOf(path);
    const Json j = JSONDecoder::parse(text);
    EXPECT_EQ(j.size(), 4u);
    EXPECT_EQ(j["id"], identity.id);
    EXPECT_EQ(j["name"], "名前/1");
    EXPECT_EQ(j["created"], "1970-01-01T00:00:00Z");
    // The file holds the raw private key in Base64, which is why its mode matters so much in the
    // other tests.
    EXPECT_EQ(base64::decode(j["privateKey"].get<std::string>()),
              Bytes(identity.privateKey.raw().begin(), identity.privateKey.raw().end()));
    // Parsing hides layout and escapes, so these two checks look at the text itself.
    EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed
    EXPECT_NE(text.find("名前\\/1"), std::string::npos);
}

// Absence and failure to read must stay apart. A caller that took a read error for a missing file
// would make a new key where one already exists.
TEST(IdentityTests, LoadingAMissingFileGivesNothing) {
    TempDir root;
    EXPECT_EQ(Identity::load(root / "keys" / "sender.json"), std::nullopt);
    // A folder in the file's place is a read error, not an empty record.
    fs::create_directories(root / "keys" / "library.json");
    EXPECT_THROW((void)Identity::load(root / "keys" / "library.json"), fs::filesystem_error);
}

// Goes through loadOrCreate because that call is able to write: faced with a damaged file it must
// throw and leave the bytes alone, not start over with a new identity.
TEST(IdentityTests, DamagedFilesFailAndStayUntouched) {
    TempDir root;
    // 32 bytes is the right length, so the cases that use this key fail for the missing field and
    // for nothing else.
    const std::string key = base64::encode(Bytes(32, 9));
    // The fields without braces, so that a case can add a privateKey or close the object without
    // one.
    const std::string good =
        R"("id":"0011223344556677","name":"n","created":"2026-01-01T00:00:00Z")";
    struct Case {
        std::string name;
        std::string text;
        std::string expected;  // the error's description; empty: any JSONError
    };
    // Defined ahead of the table because the expected message of the first case contains it.
    const fs::path path = root / "keys" / "sender.json";
    const Case cases[] = {
        {"key not Base64", "{" + good + R"(,"privateKey":"not base64!"})",
         "鍵のファイルが読めません: " + path.string()},
        {"missing id",
         R"({"name":"n","created":"2026-01-01T00:00:00Z","privateKey":")" + key + "\"}", ""},
        {"missing name",
         R"({"id":"0011223344556677","created":"2026-01-01T00:00:00Z","privateKey":")" + key +
             "\"}",
         ""},
        {"missing created", R"({"id":"0011223344556677","name":"n","privateKey":")" + key + "\"}",
         ""},
        {"missing key", "{" + good + "}", ""},
        {"not JSON", "{", ""},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(path, c.text);
        try {
            (void)Identity::loadOrCreate(path, "x");
            ADD_FAILURE() << "loaded";
        } catch (const TransferError& e) {
            // Reached when the JSON is complete but the key is not Base64. In the other cases the
            // description would differ from the empty expectation, so the wrong kind of error is
            // noticed.
            EXPECT_EQ(e.kind(), TransferError::Kind::badKeyFile);
            EXPECT_EQ(e.description(), c.expected);
        } catch (const JSONError&) {
            // The counterpart of the check above: a JSONError is right only where no description
            // is expected.
            EXPECT_TRUE(c.expected.empty());
        }
        // Compared after the exception, so a file rewritten before the error was thrown would be
        // caught too.
        EXPECT_EQ(contentsOf(path), c.text);
    }

    // A key of the wrong length is refused by the cryptography layer.
    write(path, "{" + good + R"(,"privateKey":")" + base64::encode(Bytes(31, 9)) + "\"}");
    EXPECT_THROW((void)Identity::load(path), CryptoError);
}

TEST(CardTests, CheckCodeTable) {
    // Id, name and date are the same on all cards, so the codes in the table differ through the
    // keys alone.
    auto card = [](std::string key) { return Card::make("id", "n", std::move(key), Date(0)); };
    const std::string a = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0…31
    const std::string b = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";  // bytes 32…63
    struct Case {
        // The keys are given as the card carries them, in Base64. The code is six digits in two
        // groups of three, so the number 42 reads "000 042".
        std::string receiver, sender, code;
    };
    const Case cases[] = {
        {a, b, "018 604"},
        {b, a, "583 212"},             // not symmetric
        {"not base64", b, "001 907"},  // only the sender's key bytes are digested
        {a, "", "848 873"},            // the empty key adds nothing either
        {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
         "AAAAAAAPptkAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "000 042"},  // leading zeros kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Card::checkCode(card(c.receiver), card(c.sender)), c.code);
    }
}

TEST(CardTests, JSONHasFiveKeysAndAllAreRequired) {
    const Card card =
        Card::make("0011223344556677", "Mac", base64::encode(Bytes(32, 1)), Date(1765770000));
    const Json j = card;
    // Compared as parsed JSON, so the order of the keys does not matter here.
    EXPECT_EQ(j, JSONDecoder::parse(R"({"v":1,"id":"0011223344556677","name":"Mac",)"
                                    R"("publicKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
                                    R"("created":"2025-12-15T03:40:00Z"})"));
    EXPECT_EQ(JSONDecoder::decode<Card>(JSONEncoder::box().encode(card)), card);

    // An unknown key is passed over, which lets a card with added fields still be read; the loop
    // below shows that none of the five known ones may be left out.
    Json extra = j;
    extra["other"] = true;
    EXPECT_EQ(extra.get<Card>(), card);
    for (const char* key : {"v", "id", "name", "publicKey", "created"}) {
        SCOPED_TRACE(key);
        // Copied from the full card each time, so exactly one key is missing per round.
        Json without = j;
        without.erase(key);
        EXPECT_THROW((void)without.get<Card>(), JSONError);
    }
}

TEST(CardTests, IdentityCardCarriesThePublicKey) {
    const Identity identity = Identity::make("Mac");
    const Card card = identity.card();
    EXPECT_EQ(card.v, 1);
    EXPECT_EQ(card.id, identity.id);
    EXPECT_EQ(card.name, "Mac");
    EXPECT_EQ(card.created, identity.created);
    // 32 bytes fill 11 groups of four Base64 characters, the last one padded: 44 in all.
    EXPECT_EQ(card.publicKey.size(), 44u);
    const auto raw = base64::decode(card.publicKey);
    ASSERT_TRUE(raw);
    EXPECT_EQ(crypto::X25519PublicKey::fromRaw(*raw), identity.privateKey.publicKey());
    // The two cards come from separate calls, so this shows that the hash depends on the contents
    // and not on the object.
    EXPECT_EQ(std::hash<Card>{}(card), std::hash<Card>{}(identity.card()));
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

TEST(IdentityTests, AFailedSaveLeavesNoPartialFile) {
    testing::TempDir root;
    // The target is a folder with something in it: the rename fails, the folder stays and no
    // temporary file is left beside it.
    const auto target = root / "keys" / "sender.json";
    std::filesystem::create_directories(target / "inside");
    EXPECT_THROW(Identity::make("x").save(target), std::filesystem::filesystem_error);
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "keys"),
                            std::filesystem::directory_iterator()),
              1);
    // A parent that is a file cannot hold the keys folder.
    std::ofstream(root / "file") << "x";
    // Here it is the making of the folders that fails, before there is any place for a temporary
    // file. The caller sees the same exception type as for the failed rename.
    EXPECT_THROW(Identity::make("x").save(root / "file" / "keys" / "s.json"),
                 std::filesystem::filesystem_error);
}

// The result tells who made the file: true for the call that created it, false when one was
// already there, which is no error. A missing parent does throw, because unlike Identity::save
// this function makes no folders.
TEST(IdentityTests, CreatingOnlyWhenMissingKeepsTheFileThatIsThere) {
    testing::TempDir root;
    const auto path = root / "made.json";
    EXPECT_TRUE(createFileAtomically(path, "first", 0600));
    EXPECT_FALSE(createFileAtomically(path, "second", 0600));
    EXPECT_EQ(contentsOf(path), "first");
    EXPECT_EQ(modeOf(path), 0600u);
    // No temporary file of the refused attempt is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_THROW(createFileAtomically(root / "missing" / "x.json", "x"),
                 std::filesystem::filesystem_error);
}

/// The application and headless runs starting together on a brand-new data root: every process
/// must end with the identity that is on disk, or a library would pair with a key that one of
/// them no longer has.
TEST(IdentityTests, ProcessesMakingOneNewIdentityAtOnceAllEndWithTheStoredOne) {
    // Whether the processes really collide is a matter of timing, so the race is repeated, with a
    // new root per round because a stored identity would end the contest.
    constexpr int rounds = 8;
    constexpr int processes = 6;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        testing::TempDir root;
        const auto path = Identity::senderFile(root.path());
        std::set<std::string> ids;
        // Children share no memory with the test, so each hands its id back as text in answer. The
        // set then holds a single element if all of them agree.
        for (const auto& child : testing::raceInChildren(processes, [&](int p) {
                 return Identity::loadOrCreate(path, "p" + std::to_string(p)).id;
             })) {
            EXPECT_TRUE(child.succeeded);
            // A child without an answer is already reported through succeeded; leaving its empty
            // text out keeps the comparison below about real ids.
            if (!child.answer.empty())
                ids.insert(child.answer);
        }
        const auto stored = Identity::load(path);
        ASSERT_TRUE(stored);
        // Comparing with the stored id, and not just counting one element, also catches processes
        // that agree on an identity that is not on disk.
        EXPECT_EQ(ids, std::set<std::string>{stored->id});
        EXPECT_EQ(modeOf(path), 0600u);
        // The processes that lost the race must have removed their temporary files as well.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "keys"),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

}  // namespace
}  // namespace quillmere
