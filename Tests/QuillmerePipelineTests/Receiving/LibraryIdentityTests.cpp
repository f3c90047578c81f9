/*
 * Checks where a library keeps its identity and its hand-over folder, and how decisions about
 * devices take effect. The first tests call InboxReceiver's static functions on an AppPaths inside
 * a temporary folder. The fixture tests let a receiver decide, then read the outcome back from two
 * places that must agree: the device's row in the store and the pairing state in the box. A
 * receiver made without a box covers the path where the store is the one place that changes.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/ComputerName.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmerePipelineTests/Receiving/ReceiverFixture.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

TEST(LibraryIdentityTests, TheHandOverFolderIsTheBoxOfTheDataRootUnlessNamed) {
    TempDir home("quillmere-home");
    // HOME points into the temporary folder, so the cases with a tilde expand to a known path
    // instead of the home of whoever runs the tests.
    ScopedEnv homeVariable("HOME", home.path().c_str());
    const AppPaths paths(home / "data");
    struct Case {
        const char* value;
        fs::path expected;
    };
    // An unset variable and an empty one both fall back to "box" under the data root. A leading
    // tilde stands for HOME, alone or before a path.
    const Case cases[] = {
        {nullptr, home / "data" / "box"},
        {"", home / "data" / "box"},
        {"~/Cloud/箱", home / "Cloud/箱"},
        {"~", home.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        ScopedEnv box("QUILLMERE_BOX", c.value);
        EXPECT_EQ(InboxReceiver::localBox(paths).root, c.expected);
    }
    // Kept in a named string so that the pointer handed to ScopedEnv stays valid until the end of
    // the test.
    const std::string elsewhere = (home / "elsewhere").string();
    ScopedEnv box("QUILLMERE_BOX", elsewhere.c_str());
    EXPECT_EQ(InboxReceiver::localBox(paths).root, home / "elsewhere");
}

TEST(LibraryIdentityTests, TheIdentityIsMadeOnceWithThisComputersNameAndKeptPrivate) {
    TempDir root;
    const AppPaths paths(root / "data");
    const Identity first = InboxReceiver::libraryIdentity(paths);
    EXPECT_EQ(first.name, ComputerName::current());
    EXPECT_FALSE(first.name.empty());
    const fs::path file = paths.root / "keys" / "library.json";
    ASSERT_TRUE(fs::exists(file));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask 0777 drops the file type bits, so the comparison is exact: the owner may read and
    // write, and nobody else has access.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    // For the folder just the group and other bits must be clear. Mode 0700 passes, while 0750
    // would leave 0050 and fail.
    EXPECT_EQ(info.st_mode & 0077, 0);
    // A second call has to read the stored identity back; a freshly made one would differ in its
    // id and key.
    EXPECT_EQ(InboxReceiver::libraryIdentity(paths), first);
}

TEST(LibraryIdentityTests, RenamingKeepsIdAndKey) {
    TempDir root;
    const AppPaths paths(root / "data");
    const Identity first = InboxReceiver::libraryIdentity(paths);
    const Identity renamed = InboxReceiver::renameLibrary(paths, "仕事部屋");
    EXPECT_EQ(renamed.name, "仕事部屋");
    EXPECT_EQ(renamed.id, first.id);
    EXPECT_EQ(renamed.card().publicKey, first.card().publicKey);
    // Reading again shows that the new name reached the file and not just the returned value.
    EXPECT_EQ(InboxReceiver::libraryIdentity(paths), renamed);
}

class DeviceDecisionTests : public ReceiverFixture {};

TEST_F(DeviceDecisionTests, ApprovingWritesTheApprovalAndRemovesTheRequest) {
    plainBox().request(recorder.card(), libraryIdentity.id);
    receiver->approve(recorder.card());
    const auto row = device(recorder);
    EXPECT_EQ(row.status, Device::Status::approved);
    EXPECT_EQ(row.kind, "mac");
    EXPECT_EQ(row.name, "居間の Mac");
    EXPECT_EQ(plainBox().status(recorder.id, libraryIdentity.id), Box::PairingStatus::approved);
    // The status could read approved with the request still lying there, so the request file is
    // checked by itself.
    EXPECT_FALSE(fs::exists(plainBox().requestFile(libraryIdentity.id, recorder.id)));
}

TEST_F(DeviceDecisionTests, ApprovingADeclinedDeviceKeepsItsNameAndTakesTheNewKey) {
    receiver->decline(recorder.card());
    // The row now holds a name that differs from both the old card and the renewed one, which
    // shows whose name survives the approval.
    store().renameDevice(recorder.id, "古い Mac");
    const Date created = device(recorder).createdAt;
    Card renewed = recorder.card();
    renewed.name = "新しい名前";
    // The key comes from a throwaway identity: well formed, but different from the recorder's. The
    // id stays the recorder's, so the approval meets the existing row.
    renewed.publicKey = Identity::make("x").card().publicKey;
    // With the clock moved on by 999, a createdAt written anew during approval would no longer
    // equal the one read before.
    store().clock = [] { return TestLibrary::fixedNow.adding(999); };
    receiver->approve(renewed);
    const auto row = device(recorder);
    EXPECT_EQ(row.status, Device::Status::approved);
    EXPECT_EQ(row.name, "古い Mac");
    EXPECT_EQ(row.createdAt, created);
    EXPECT_EQ(row.publicKey, renewed.publicKey);
}

TEST_F(DeviceDecisionTests, DecliningRemovesTheRequestWithoutApproval) {
    plainBox().request(recorder.card(), libraryIdentity.id);
    receiver->decline(recorder.card());
    EXPECT_EQ(device(recorder).status, Device::Status::declined);
    // The folder shows no trace of the refusal: the sender sees none, as if it had never asked,
    // and the store alone remembers the decline.
    EXPECT_EQ(plainBox().status(recorder.id, libraryIdentity.id), Box::PairingStatus::none);
}

TEST_F(DeviceDecisionTests, RemovingForgetsTheDeviceAndItsFoldersAlsoWhenAlreadyGone) {
    approve(recorder, true);
    // Puts a file into the device's inbox, so that the removal has a folder with content to
    // delete.
    put(meta(EnvelopeMeta::Kind::chunk, now), {1});
    receiver->remove(recorder.id);
    EXPECT_FALSE(store().device(recorder.id));
    EXPECT_FALSE(fs::exists(plainBox().inbox(libraryIdentity.id, recorder.id)));
    EXPECT_EQ(plainBox().status(recorder.id, libraryIdentity.id), Box::PairingStatus::none);
    // The second call finds neither a row nor folders and still has to succeed.
    EXPECT_NO_THROW(receiver->remove(recorder.id));
}

TEST_F(DeviceDecisionTests, WithoutFolderDecisionsChangeOnlyTheStore) {
    auto bare = InboxReceiver::make(library.shared(), libraryIdentity, nullptr);
    bare->approve(recorder.card());
    bare->setMirror(recorder.id, true);
    EXPECT_EQ(device(recorder).status, Device::Status::approved);
    EXPECT_TRUE(device(recorder).mirror);
    EXPECT_FALSE(fs::exists(boxDir / libraryIdentity.id));
}

TEST_F(DeviceDecisionTests, TheRoutersApprovedLookupKnowsOnlyApprovedDevices) {
    const Identity declined = Identity::make("断った");
    approve(recorder);
    receiver->decline(declined.card());
    const auto card = InboxReceiver::approvedCard(store(), recorder.id);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->id, recorder.id);
    EXPECT_EQ(card->publicKey, recorder.card().publicKey);
    EXPECT_EQ(card->created, device(recorder).createdAt);
    EXPECT_FALSE(InboxReceiver::approvedCard(store(), declined.id));
    EXPECT_FALSE(InboxReceiver::approvedCard(store(), "ffffffffffffffff"));
    // Without its table the query itself fails. The lookup must answer that with no card, as it
    // does for an unknown device, and must not throw.
    store().db.execute("DROP TABLE devices");
    EXPECT_FALSE(InboxReceiver::approvedCard(store(), recorder.id));
}

TEST_F(DeviceDecisionTests, TheRouterNeedsAFolder) {
    auto bare = InboxReceiver::make(library.shared(), libraryIdentity, nullptr);
    try {
        // The call has to throw before the next line is reached; the error is caught by hand
        // because its kind is checked too.
        bare->routerService(std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const TransferError& error) {
        EXPECT_EQ(error.kind(), TransferError::Kind::noBox);
    }
    const auto service = receiver->routerService(std::nullopt);
    EXPECT_EQ(service.box.root, boxDir.path());
    EXPECT_EQ(service.library, libraryIdentity);
}

}  // namespace
}  // namespace quillmere::testing
