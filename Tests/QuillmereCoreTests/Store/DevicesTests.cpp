/*
 * Covers how the store keeps paired devices and the files they send. A device row holds what the
 * user chose (name, access rights), what the device presented (key, kind) and running counts;
 * separate rows in device_files record the outcome of each upload. The tests work through store
 * calls, and use SQL directly to set or inspect columns. Each test gets its own library, and a
 * device is saved before anything is noted about it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuillmereCore/Store/Store.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;

namespace {

class DevicesTests : public ::testing::Test {
protected:
    // The library must stay declared above the reference, because members are initialised in that
    // order and the store belongs to the library.
    quillmere::testing::TestLibrary library;
    Store& store = library.store();
};

}  // namespace

TEST_F(DevicesTests, ANewLibraryHasNoDevices) {
    EXPECT_TRUE(store.devices().empty());
    EXPECT_EQ(store.device("nobody"), std::nullopt);
}

TEST_F(DevicesTests, SavingAgainKeepsTheUsersNameAndRights) {
    store.saveDevice("A1", "Studio", "mac", "key1", Device::Status::approved);
    const Device first = *store.device("A1");
    EXPECT_EQ(first.name, "Studio");
    EXPECT_EQ(first.kind, "mac");
    EXPECT_EQ(first.publicKey, "key1");
    EXPECT_EQ(first.status, Device::Status::approved);
    EXPECT_EQ(first.createdAt, quillmere::testing::TestLibrary::fixedNow);
    EXPECT_EQ(first.receivedCount, 0);
    EXPECT_FALSE(first.allowAudio);
    EXPECT_FALSE(first.allowEdit);

    store.renameDevice("A1", "居間の Mac");
    store.setDeviceAccess("A1", true, false);
    store.noteReceived("A1", Date(1'780'000'000));
    // These columns are set by SQL so that both hold something other than their defaults; a second
    // save that replaced the row would reset them and be noticed.
    store.db.execute("UPDATE devices SET mirror = 1, mirror_generation = 3 WHERE id = 'A1'");

    // The card comes again under another name, with a new key, and the user declines it.
    store.clock = [] { return Date(1'800'000'000); };
    // Of the values passed here only the key and the status take effect. The name, the kind and
    // the creation time stay, and the clock was moved forward so that a rewritten creation time
    // would show.
    store.saveDevice("A1", "MacBook", "iphone", "key2", Device::Status::declined);
    const Device again = *store.device("A1");
    EXPECT_EQ(again.name, "居間の Mac");
    EXPECT_EQ(again.kind, "mac");
    EXPECT_EQ(again.createdAt, first.createdAt);
    EXPECT_EQ(again.publicKey, "key2");
    EXPECT_EQ(again.status, Device::Status::declined);
    EXPECT_TRUE(again.allowAudio);
    EXPECT_FALSE(again.allowEdit);
    EXPECT_EQ(again.receivedCount, 1);
    EXPECT_TRUE(again.mirror);
    EXPECT_EQ(again.mirrorGeneration, 3);
    EXPECT_EQ(store.devices().size(), 1u);
}

TEST_F(DevicesTests, AccessRightsAreStoredAsOneAndZero) {
    store.saveDevice("A1", "Studio", "mac", "key", Device::Status::approved);
    // The two flags get opposite values and are swapped afterwards, so columns written the wrong
    // way round cannot pass.
    store.setDeviceAccess("A1", true, false);
    auto row = store.db.query("SELECT allow_audio, allow_edit FROM devices").at(0);
    EXPECT_EQ(row["allow_audio"], SQLValue::int_(1));
    EXPECT_EQ(row["allow_edit"], SQLValue::int_(0));
    store.setDeviceAccess("A1", false, true);
    row = store.db.query("SELECT allow_audio, allow_edit FROM devices").at(0);
    EXPECT_EQ(row["allow_audio"], SQLValue::int_(0));
    EXPECT_EQ(row["allow_edit"], SQLValue::int_(1));
}

TEST_F(DevicesTests, ReceivingCountsAndClearsTheLastError) {
    store.saveDevice("A1", "Studio", "mac", "key", Device::Status::approved);
    store.noteDeviceError("A1", std::string("開けません"));
    EXPECT_EQ(store.device("A1")->lastError, "開けません");
    store.noteReceived("A1", Date(1'780'000'000));
    store.noteReceived("A1", Date(1'780'000'060));
    const Device device = *store.device("A1");
    // Both receptions are counted, the time is the latest one, and the error noted before them is
    // gone.
    EXPECT_EQ(device.receivedCount, 2);
    EXPECT_EQ(device.lastReceivedAt, Date(1'780'000'060));
    EXPECT_EQ(device.lastError, std::nullopt);

    store.noteDeviceError("A1", std::string("壊れた封筒"));
    // Passing nullopt clears the error without counting a reception.
    store.noteDeviceError("A1", std::nullopt);
    EXPECT_EQ(store.device("A1")->lastError, std::nullopt);
}

TEST_F(DevicesTests, DevicesAreListedOldestFirstAndUnknownIdsChangeNothing) {
    store.saveDevice("B", "Second", "mac", "k", Device::Status::approved);
    // The library's clock is fixed, so both devices would get the same creation time. B is saved
    // first but dated later (200 against 100), which makes a list in order of insertion fail.
    store.db.execute("UPDATE devices SET created_at = 200 WHERE id = 'B'");
    store.saveDevice("A", "First", "mac", "k", Device::Status::declined);
    store.db.execute("UPDATE devices SET created_at = 100 WHERE id = 'A'");
    auto devices = store.devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "A");
    EXPECT_EQ(devices[1].id, "B");

    EXPECT_NO_THROW(store.renameDevice("X", "name"));
    EXPECT_NO_THROW(store.setDeviceAccess("X", true, true));
    EXPECT_NO_THROW(store.noteReceived("X", Date(1)));
    EXPECT_NO_THROW(store.noteDeviceError("X", std::string("e")));
    EXPECT_NO_THROW(store.deleteDevice("X"));
    // The full list is compared again after the five calls with an unknown id, so neither a
    // changed field nor a newly created row for "X" would slip by.
    EXPECT_EQ(store.devices(), devices);

    store.deleteDevice("A");
    devices = store.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "B");
    EXPECT_EQ(store.device("A"), std::nullopt);
}

namespace {

// Builds an upload record for a device, A1 unless told otherwise. The name contains quotes and
// SQL, so it comes back intact only if it is bound as a value. A reason is filled in for refused
// files alone.
SentFile sentFile(std::string envelope, SentFile::Outcome outcome, Date at,
                  std::string device = "A1") {
    SentFile file;
    file.deviceID = std::move(device);
    file.envelope = std::move(envelope);
    file.name = "会議 '); DROP TABLE devices; --.m4a";
    file.outcome = outcome;
    if (outcome == SentFile::Outcome::refused)
        file.reason = "壊れているか、音声のファイルではありません";
    file.at = at;
    return file;
}

}  // namespace

TEST_F(DevicesTests, SentFilesAreCountedApartFromReceptionsAndAnUploadKeepsItsFirstOutcome) {
    store.saveDevice("A1", "Studio", "mac", "key", Device::Status::approved);
    const Date at(1'780'000'000);
    // The return value tells whether the envelope was new for the device. A repeated envelope
    // gives false and changes neither the stored outcome nor the counts.
    EXPECT_TRUE(store.noteSentFile(sentFile("a.qmenv", SentFile::Outcome::taken, at)));
    EXPECT_TRUE(store.noteSentFile(sentFile("b.qmenv", SentFile::Outcome::refused, at)));
    EXPECT_TRUE(store.noteSentFile(sentFile("c.qmenv", SentFile::Outcome::duplicate, at)));
    // The first upload sent once more after its answer was lost finds its own import.
    EXPECT_FALSE(store.noteSentFile(sentFile("a.qmenv", SentFile::Outcome::duplicate, at)));
    EXPECT_FALSE(store.noteSentFile(sentFile("b.qmenv", SentFile::Outcome::refused, at)));

    const Device device = *store.device("A1");
    EXPECT_EQ(device.receivedCount, 0);  // receptions are `noteReceived`'s
    EXPECT_EQ(device.refusedCount, 1);
    // Two duplicates were reported, but the one for a.qmenv repeats an upload already recorded as
    // taken. Only c.qmenv counts, and the repeated refusal of b.qmenv likewise leaves that count
    // at 1.
    EXPECT_EQ(device.duplicateCount, 1);

    const auto listed = store.filesNotTaken("A1", at, 10);
    ASSERT_EQ(listed.size(), 2u);
    // All the files carry the same time, so the one noted last comes first. The taken file a.qmenv
    // is not listed.
    EXPECT_EQ(listed[0].envelope, "c.qmenv");
    EXPECT_EQ(listed[0].outcome, SentFile::Outcome::duplicate);
    EXPECT_EQ(listed[1].envelope, "b.qmenv");
    EXPECT_EQ(listed[1].outcome, SentFile::Outcome::refused);
    EXPECT_EQ(listed[1].reason, "壊れているか、音声のファイルではありません");
    EXPECT_EQ(listed[1].name, "会議 '); DROP TABLE devices; --.m4a");
    EXPECT_EQ(listed[1].at, at);
    EXPECT_EQ(store.devices().size(), 1u);
}

TEST_F(DevicesTests, FilesNotTakenAreTheDevicesOwnNewestWithinTheWindowAndLimit) {
    store.saveDevice("A1", "Studio", "mac", "key", Device::Status::approved);
    store.saveDevice("B2", "Other", "mac", "key", Device::Status::approved);
    const Date start(1'780'000'000);
    for (int i = 0; i < 5; ++i)
        store.noteSentFile(
            sentFile("a" + std::to_string(i), SentFile::Outcome::refused, start.adding(i * 100)));
    // The other device's file is the newest of all, so it would head the list below if the device
    // were not part of the filter.
    store.noteSentFile(sentFile("b0", SentFile::Outcome::duplicate, start.adding(900), "B2"));

    struct Case {
        Date since;
        std::int64_t limit;
        std::vector<std::string> expected;
    };
    // The files lie 100 seconds apart, from 0 to 400. A window opening at 250 keeps those at 300
    // and 400, and one opening at the start still includes a0, so the lower bound is inclusive.
    // The limit cuts off the older end.
    const Case cases[] = {
        {start, 10, {"a4", "a3", "a2", "a1", "a0"}},
        {start, 2, {"a4", "a3"}},
        {start.adding(250), 10, {"a4", "a3"}},
        {start.adding(1000), 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.since.since(start)) + " " + std::to_string(c.limit));
        std::vector<std::string> envelopes;
        for (const auto& file : store.filesNotTaken("A1", c.since, c.limit))
            envelopes.push_back(file.envelope);
        EXPECT_EQ(envelopes, c.expected);
    }
}

TEST_F(DevicesTests, OnlyTheNewestSentFilesStayAndForgettingTheDeviceTakesThem) {
    store.saveDevice("A1", "Studio", "mac", "key", Device::Status::approved);
    const Date at(1'780'000'000);
    store.noteSentFile(sentFile("first", SentFile::Outcome::refused, at));
    // With the refused file already stored, this loop makes one row more than the store keeps. All
    // the times are equal, so the oldest is told by order of insertion, and "first" is the row
    // that has to go.
    for (std::int64_t i = 0; i < Store::keptSentFiles; ++i)
        store.noteSentFile(sentFile("taken" + std::to_string(i), SentFile::Outcome::taken, at));
    EXPECT_EQ(store.db.query("SELECT COUNT(*) AS n FROM device_files").at(0).int_("n"),
              Store::keptSentFiles);
    EXPECT_TRUE(store.filesNotTaken("A1", at, 10).empty());
    EXPECT_EQ(store.device("A1")->refusedCount, 1);  // the count outlives the row

    // Deleting the device must also remove its upload rows, or they would stay behind without an
    // owner.
    store.deleteDevice("A1");
    EXPECT_EQ(store.db.query("SELECT COUNT(*) AS n FROM device_files").at(0).int_("n"), 0);
}
