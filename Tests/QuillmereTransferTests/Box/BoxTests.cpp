/*
 * Exercises a box, a folder tree through which devices hand files to a library, against a real
 * temporary directory. Pairing state is nothing but files: a request file, then an approved file,
 * and their presence decides the status. Envelopes go to an inbox per device and numbered mirror
 * files to a folder beside it. The tests write through the box or plant files directly, then read
 * back both the box's answers and the raw folder contents, so leftovers and foreign files are
 * noticed too.
 */
#include "QuillmereTransfer/Box/Box.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Both ids are plain strings, so a swap compiles. Mind the order: put, inbox and the file paths
// take the library first, while status, revoke and decline take the device first.
const std::string lib = "0123456789abcdef";
const std::string dev = "fedcba9876543210";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A file that cannot be opened reads as an empty string, so compare with expected text rather than
// relying on an error here.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing parent folders and replaces what the file held. The stream is a temporary, so it
// is flushed and closed before the function returns.
void touch(const fs::path& path, std::string_view text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps the order of its input, which lets the tests compare sorting as well as content.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(p.filename().string());
    return out;
}

std::vector<std::string> names(const std::vector<Box::Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i.url.filename().string());
    return out;
}

// Members are built in order of declaration, so the directory exists before the box is given its
// path. GoogleTest makes a new fixture for each test, and no files carry over.
class BoxFolderTests : public ::testing::Test {
protected:
    TempDir dir{"quillmere-box"};
    Box box{dir.path()};
};

TEST_F(BoxFolderTests, LaysOutItsFolders) {
    EXPECT_EQ(box.inbox(lib, dev), dir / "libraries" / lib / "inbox" / dev);
    EXPECT_EQ(box.mirror(lib, dev), dir / "libraries" / lib / "mirror" / dev);
    EXPECT_EQ(box.requestFile(lib, dev), dir / "libraries" / lib / "requests" / (dev + ".json"));
    EXPECT_EQ(box.approvedFile(lib, dev), dir / "libraries" / lib / "approved" / (dev + ".json"));
    EXPECT_EQ(Box(dir.path()), box);
    EXPECT_NE(Box(dir / "other"), box);
}

TEST_F(BoxFolderTests, ListsFilesOldestFirstThenByNameAndSkipsOthers) {
    const auto folder = box.inbox(lib, dev);
    touch(folder / "c.qmenv");
    // Sets the two creation dates apart. "c" is made first so that sorting by date and sorting by
    // name give different answers.
    std::this_thread::sleep_for(20ms);
    touch(folder / "b.qmenv");
    // The extension is matched by case and must be the last one; hidden files and a bare "qmenv"
    // without a dot do not count.
    for (const char* other : {"x.QMENV", ".hidden.qmenv", "x.qmenv.tmp", "qmenv", "x.json"})
        touch(folder / other);
    // Links that lead nowhere have no readable creation date: they count as oldest, and among
    // themselves go by name.
    fs::create_symlink(dir / "nowhere", folder / "z.qmenv");
    // Made after "z" yet expected before it, which shows that the name and not the order of
    // creation decides between links.
    fs::create_symlink(dir / "nowhere", folder / "y.qmenv");

    const std::vector<std::string> expected = {"y.qmenv", "z.qmenv", "c.qmenv", "b.qmenv"};
    EXPECT_EQ(names(Box::files(folder, "qmenv")), expected);
    EXPECT_EQ(names(box.envelopes(lib, dev)), expected);
    for (const auto& item : box.envelopes(lib, dev))
        EXPECT_TRUE(item.isLocal);
    EXPECT_EQ(box.outgoing(lib, dev), (Box::Outgoing{4, 0}));
    EXPECT_EQ(names(Box::files(folder, "json")), std::vector<std::string>{"x.json"});
}

// A device or library that has not written anything yet is a normal state, so reading gives empty
// results instead of throwing.
TEST_F(BoxFolderTests, ReadersOfMissingFoldersGiveNothing) {
    EXPECT_TRUE(Box::files(dir / "missing", "qmenv").empty());
    EXPECT_TRUE(box.envelopes(lib, dev).empty());
    EXPECT_TRUE(box.mirrors(lib, dev).empty());
    EXPECT_EQ(box.pendingMirrors(lib, dev), 0);
    EXPECT_EQ(box.outgoing(lib, dev), (Box::Outgoing{0, 0}));
    EXPECT_TRUE(box.libraryIDs().empty());
    EXPECT_EQ(box.status(dev, lib), Box::PairingStatus::none);
}

TEST_F(BoxFolderTests, PutWritesWholeFilesUnderTheGivenOrARandomName) {
    const auto named = box.put(bytes("first"), lib, dev, "a.qmenv");
    EXPECT_EQ(named, box.inbox(lib, dev) / "a.qmenv");
    // Writing under a name already in use replaces the file, so a caller that picks its own names
    // must keep them distinct.
    box.put(bytes("second"), lib, dev, "a.qmenv");
    EXPECT_EQ(contents(named), "second");

    const auto random = box.put(bytes("r"), lib, dev);
    const std::string name = random.filename().string();
    // A random name has 36 characters of lower-case hex digits and hyphens, then the 6 of
    // ".qmenv". The first other character is therefore the dot, at index 36.
    ASSERT_EQ(name.size(), 36u + 6u);
    EXPECT_EQ(name.substr(36), ".qmenv");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef-"), 36u);
    // No temporary file stays behind.
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(box.inbox(lib, dev)))
        all.push_back(e.path().filename().string());
    EXPECT_EQ(all.size(), 2u);
}

TEST_F(BoxFolderTests, FailedWritePassesTheErrorAndLeavesNoPartialFile) {
    // A folder in the way of the file makes the final rename fail, also for root.
    fs::create_directories(box.inbox(lib, dev) / "a.qmenv" / "inside");
    EXPECT_THROW(box.put(bytes("new"), lib, dev, "a.qmenv"), fs::filesystem_error);
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(box.inbox(lib, dev)))
        all.push_back(e.path().filename().string());
    // Only the blocking folder is left: the temporary file was removed before the error reached
    // the caller.
    EXPECT_EQ(all, std::vector<std::string>{"a.qmenv"});
    // A file in the way of a folder fails before anything is written.
    touch(dir / "libraries" / "bbbbbbbbbbbbbbbb");
    EXPECT_THROW(box.put(bytes("new"), "bbbbbbbbbbbbbbbb", dev), fs::filesystem_error);
}

// Names hold the generation in six digits and the sequence number in eight, padded with zeros, so
// sorting by name is sorting by number. Files are put in the order 3, 2, 999999 to show that
// creation order plays no part.
TEST_F(BoxFolderTests, MirrorFilesAreNamedSortedAndClearedByGeneration) {
    const auto file = box.putMirror(bytes("m"), lib, dev, 3, 12);
    EXPECT_EQ(file, box.mirror(lib, dev) / "000003-00000012.qmenv");
    box.putMirror(bytes("m"), lib, dev, 2, 99999999);
    box.putMirror(bytes("m"), lib, dev, 999999, 0);
    touch(box.mirror(lib, dev) / "notes.qmenv");
    touch(box.mirror(lib, dev) / "ab.qmenv");

    const std::vector<std::string> sorted = {"000002-99999999.qmenv", "000003-00000012.qmenv",
                                             "999999-00000000.qmenv", "ab.qmenv", "notes.qmenv"};
    EXPECT_EQ(names(box.mirrors(lib, dev)), sorted);
    // The count takes in the two files with foreign names as well.
    EXPECT_EQ(box.pendingMirrors(lib, dev), 5);

    // Clearing removes generations below the given number: 3 drops generation 2 and keeps 3, and
    // the later call with 4 drops 3. Names that are not in the numbered form stay.
    box.clearMirrors(lib, dev, 3);
    EXPECT_EQ(names(box.mirrors(lib, dev)),
              (std::vector<std::string>{"000003-00000012.qmenv", "999999-00000000.qmenv",
                                        "ab.qmenv", "notes.qmenv"}));
    box.clearMirrors(lib, dev, 4);
    EXPECT_EQ(names(box.mirrors(lib, dev)),
              (std::vector<std::string>{"999999-00000000.qmenv", "ab.qmenv", "notes.qmenv"}));
}

// The largest values that fit are 999999 and 99999999. One more would widen the name and break its
// sorting, so it is refused, as are negative numbers.
TEST_F(BoxFolderTests, PutMirrorRefusesNumbersThatDoNotFitTheirField) {
    struct Case {
        std::int64_t generation, seq;
    };
    for (const Case c :
         {Case{1000000, 0}, Case{0, 100000000}, Case{-1, 0}, Case{0, -1}, Case{INT64_MAX, 0}}) {
        SCOPED_TRACE(std::to_string(c.generation) + "-" + std::to_string(c.seq));
        EXPECT_THROW(box.putMirror(bytes("m"), lib, dev, c.generation, c.seq), std::out_of_range);
    }
    // The numbers are checked before anything touches the disk, so not even the folder is created.
    EXPECT_FALSE(fs::exists(box.mirror(lib, dev)));
}

TEST_F(BoxFolderTests, RevokeRemovesEverythingOfTheDeviceEvenWhenItHasNothing) {
    box.revoke(dev, lib);  // a device with no files at all
    touch(box.requestFile(lib, dev));
    touch(box.approvedFile(lib, dev));
    box.put(bytes("e"), lib, dev);
    box.putMirror(bytes("m"), lib, dev, 1, 1);
    // A second device in the same library, whose envelope must survive the revocation of the
    // first.
    box.put(bytes("e"), lib, "1111111111111111");
    box.revoke(dev, lib);
    EXPECT_FALSE(fs::exists(box.requestFile(lib, dev)));
    EXPECT_FALSE(fs::exists(box.approvedFile(lib, dev)));
    EXPECT_FALSE(fs::exists(box.inbox(lib, dev)));
    EXPECT_FALSE(fs::exists(box.mirror(lib, dev)));
    EXPECT_EQ(box.envelopes(lib, "1111111111111111").size(), 1u);
}

TEST_F(BoxFolderTests, StatusPrefersApprovalOverRequest) {
    touch(box.requestFile(lib, dev));
    EXPECT_EQ(box.status(dev, lib), Box::PairingStatus::requested);
    touch(box.approvedFile(lib, dev));
    EXPECT_EQ(box.status(dev, lib), Box::PairingStatus::approved);
    // Declining deletes the request file only. An approval already given stays in force; taking
    // that back needs revoke.
    box.decline(dev, lib);
    EXPECT_FALSE(fs::exists(box.requestFile(lib, dev)));
    EXPECT_EQ(box.status(dev, lib), Box::PairingStatus::approved);
    box.decline(dev, lib);  // nothing left to delete
}

TEST_F(BoxFolderTests, RemovePassesTheError) {
    const auto file = box.put(bytes("e"), lib, dev);
    Box::remove(file);
    EXPECT_FALSE(fs::exists(file));
    // Unlike decline and revoke, which accept that there is nothing to delete, removing a file
    // that is already gone throws.
    EXPECT_THROW(Box::remove(file), fs::filesystem_error);
}

TEST_F(BoxFolderTests, PublishWritesCardAndReadmeOnlyWhenMissing) {
    const Card card = Identity::make("書斎の Mac", Date(1'700'000'000)).card();
    box.publish(card);
    const auto folder = dir / "libraries" / card.id;
    EXPECT_EQ(JSONDecoder::decode<Card>(contents(folder / "receiver.json")), card);
    const std::string readme = contents(folder / "README.txt");
    EXPECT_EQ(readme.size(), 381u);
    EXPECT_EQ(readme, Box::readmeText);
    EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 3);
    EXPECT_EQ(quillmere::testing::lastItem(readme), '\n');

    // The copy keeps its id and so lands in the same folder, where the card and readme already
    // present must win over the new ones.
    Card renamed = card;
    renamed.name = "新しい名前";
    touch(folder / "README.txt", "changed");
    box.publish(renamed);
    EXPECT_EQ(JSONDecoder::decode<Card>(contents(folder / "receiver.json")).name, "書斎の Mac");
    EXPECT_EQ(contents(folder / "README.txt"), "changed");
}

TEST_F(BoxFolderTests, PairingGoesFromRequestToApproval) {
    const Card first = Identity::make("一台目", Date(1'700'000'000)).card();
    const Card second = Identity::make("二台目", Date(1'700'000'000)).card();
    box.request(first, lib);
    // The pauses give the requests distinct creation dates, since they are expected back oldest
    // first.
    std::this_thread::sleep_for(20ms);
    // Here the id is a number instead of text, so the card cannot be decoded. It must be skipped
    // without hiding the request written after it.
    touch(box.library(lib) / "requests" / "broken.json", "{\"id\": 1}");
    std::this_thread::sleep_for(20ms);
    box.request(second, lib);
    touch(box.library(lib) / "requests" / "notes.txt");

    EXPECT_EQ(box.requests(lib), (std::vector<Card>{first, second}));
    EXPECT_EQ(box.status(first.id, lib), Box::PairingStatus::requested);

    // Approval moves the card: it is written to the approved file and the request file is gone
    // afterwards.
    box.approve(first, lib);
    EXPECT_EQ(box.status(first.id, lib), Box::PairingStatus::approved);
    EXPECT_FALSE(fs::exists(box.requestFile(lib, first.id)));
    EXPECT_EQ(JSONDecoder::decode<Card>(contents(box.approvedFile(lib, first.id))), first);
    EXPECT_EQ(box.requests(lib), std::vector<Card>{second});

    // A request written again for an approved sender leaves it approved.
    box.request(first, lib);
    EXPECT_EQ(box.status(first.id, lib), Box::PairingStatus::approved);

    box.decline(second.id, lib);
    EXPECT_EQ(box.status(second.id, lib), Box::PairingStatus::none);
}

TEST_F(BoxFolderTests, ListsLibrariesWithACard) {
    const Card a = Identity::make("a", Date(1'700'000'000)).card();
    const Card b = Identity::make("b", Date(1'700'000'000)).card();
    box.publish(a);
    box.publish(b);
    fs::create_directories(dir / "libraries" / "no-card-yet");
    fs::create_directories(dir / "libraries" / ".hidden");
    touch(dir / "libraries" / ".hidden" / "receiver.json");

    std::vector<std::string> ids = {a.id, b.id};
    // The ids come from freshly made identities, so their order is not known beforehand, while the
    // box returns them sorted.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(box.libraryIDs(), ids);
    EXPECT_EQ(box.libraries().size(), 2u);

    // A damaged card is skipped; waiting for it with no time left returns at once.
    touch(dir / "libraries" / "ffffffffffffffff" / "receiver.json", "{");
    // The ids need only a card file to be present, so the damaged one counts and makes three.
    // Libraries need a card that decodes, which leaves two.
    EXPECT_EQ(box.libraryIDs().size(), 3u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(box.waitForLibraries(0).size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(BoxPairingStatusTests, RawTextsAreTheCaseNames) {
    for (auto s :
         {Box::PairingStatus::none, Box::PairingStatus::requested, Box::PairingStatus::approved})
        EXPECT_EQ(fromRaw<Box::PairingStatus>(toRaw(s)), s);
    EXPECT_EQ(toRaw(Box::PairingStatus::requested), "requested");
    // Matching is by exact case, and unknown text gives no value rather than falling back to none.
    EXPECT_EQ(fromRaw<Box::PairingStatus>("Approved"), std::nullopt);
}

}  // namespace
}  // namespace quillmere
