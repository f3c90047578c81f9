#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Import/ImportError.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmerePipelineTests/Import/ImportTestFiles.hpp"
#include "QuillmerePipelineTests/Receiving/ReceiverFixture.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "Support/Checked.hpp"
#include "Support/ProcessRace.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using Kind = EnvelopeMeta::Kind;
using Outcome = InboxReceiver::Outcome;

std::vector<std::uint8_t> bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A WAV tone's bytes; different frequencies give different content.
std::vector<std::uint8_t> toneBytes(const fs::path& folder, double frequency,
                                    double seconds = 1.0) {
    const fs::path file = folder / ("tone-" + std::to_string(frequency) + ".wav");
    writeToneFile(file, frequency, seconds);
    return bytesOf(file);
}

class InboxReceiverUploadTests : public ReceiverFixture {
protected:
    void SetUp() override {
        ReceiverFixture::SetUp();
        sender = approve(recorder);
    }

    Outcome receive(const fs::path& envelope) {
        return receiver->receive(envelope, InboxReceiver::card(sender), sender,
                                 store().loadSettings());
    }
    /// Runs `receive` and returns the TransferError or ImportError text it failed with.
    std::string failure(const fs::path& envelope) {
        try {
            receive(envelope);
        } catch (const std::exception& error) {
            return error.what();
        }
        ADD_FAILURE() << "receive did not fail";
        return {};
    }
    std::int64_t receivedCount() { return device(recorder).receivedCount; }
    /// The recorder's files not taken, newest first, by envelope name.
    std::vector<std::pair<std::string, SentFile::Outcome>> notTaken() {
        std::vector<std::pair<std::string, SentFile::Outcome>> list;
        for (const auto& file : store().filesNotTaken(recorder.id, Date::distantPast(), 100))
            list.emplace_back(file.envelope, file.outcome);
        return list;
    }
    int tmpFiles() { return filesBelow(library.root() / "tmp"); }

    /// Makes every update of the device row fail, as a full or broken database would.
    void breakDeviceUpdates() {
        store().db.execute("CREATE TEMP TRIGGER no_device_update BEFORE UPDATE ON devices "
                           "BEGIN SELECT RAISE(FAIL, 'devices are read-only'); END");
    }

    Device sender;
    TempDir work{"quillmere-upload"};
};

TEST_F(InboxReceiverUploadTests, AChunkIsStoredUnderTheChunksDayFolderAndRegistered) {
    const Date start(1'797'240'000);  // 2026-12-14 09:20 UTC
    const auto envelope = put(meta(Kind::chunk, start, 7), {9, 8, 7});
    EXPECT_EQ(receive(envelope), Outcome::chunk);

    EXPECT_FALSE(fs::exists(envelope));
    EXPECT_EQ(receivedCount(), 1);
    const auto open = store().openChunks();
    ASSERT_EQ(open.count("書斎の Mac"), 1u);
    const Chunk& chunk = open.at("書斎の Mac").at(0);
    EXPECT_EQ(chunk.seq, 7);
    EXPECT_EQ(chunk.duration, 12.5);
    EXPECT_EQ(chunk.peak, 0.25);
    EXPECT_EQ(chunk.deviceID, recorder.id);
    ASSERT_TRUE(chunk.audioPath);
    const std::string prefix = "chunks/" + AppPaths::dayDirectory(start) + "/";
    EXPECT_TRUE(chunk.audioPath->starts_with(prefix)) << *chunk.audioPath;
    EXPECT_TRUE(chunk.audioPath->ends_with(".m4a"));
    EXPECT_EQ(chunk.audioPath->size(), prefix.size() + 36 + 4);
    EXPECT_EQ(bytesOf(library.paths().audio() / *chunk.audioPath),
              (std::vector<std::uint8_t>{9, 8, 7}));
}

TEST_F(InboxReceiverUploadTests, AChunkWithoutDurationIsMeasuredFromItsAudio) {
    struct Case {
        std::optional<double> duration;
        std::int64_t seq;
    };
    const Case cases[] = {{std::nullopt, 1}, {0.0, 2}, {-3.0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seq);
        auto m = meta(Kind::chunk, now, c.seq, "wav");
        m.duration = c.duration;
        EXPECT_EQ(receive(put(m, toneBytes(work.path(), 300 + c.seq, 2.0))), Outcome::chunk);
    }
    for (const auto& chunk : store().openChunks().at("書斎の Mac"))
        EXPECT_NEAR(chunk.duration, 2.0, 0.01);
}

TEST_F(InboxReceiverUploadTests, AChunkThatIsNoAudioFailsAndLeavesNoFileBehind) {
    auto m = meta(Kind::chunk, now);
    m.duration.reset();
    const auto envelope = put(m, {1, 2, 3, 4});
    EXPECT_TRUE(failure(envelope).starts_with("音声として読めません: chunk.m4a"));
    EXPECT_TRUE(fs::exists(envelope));
    EXPECT_EQ(filesBelow(library.paths().audio()), 0);
    EXPECT_EQ(receivedCount(), 0);
}

TEST_F(InboxReceiverUploadTests, AChunkWithoutStartTimeFailsAndStays) {
    const auto envelope = put(meta(Kind::chunk, std::nullopt), {1});
    EXPECT_EQ(failure(envelope),
              TransferError::badEnvelope("塊に録音の開始時刻がありません").description());
    EXPECT_TRUE(fs::exists(envelope));
}

TEST_F(InboxReceiverUploadTests, AChunkAlreadyRegisteredIsADuplicateWhoseFileGoes) {
    EXPECT_EQ(receive(put(meta(Kind::chunk, now), {1})), Outcome::chunk);
    const auto again = put(meta(Kind::chunk, now), {2});
    EXPECT_EQ(receive(again), Outcome::duplicate);
    EXPECT_FALSE(fs::exists(again));
    EXPECT_EQ(filesBelow(library.paths().audio()), 1);
    EXPECT_EQ(receivedCount(), 2);
}

TEST_F(InboxReceiverUploadTests, AChunkWhoseAudioWentMissingGetsItBackFromTheSameEnvelope) {
    // What a process killed between registering a chunk and moving its audio into place leaves:
    // the row, no file, and the envelope still in the inbox.
    EXPECT_EQ(receive(put(meta(Kind::chunk, now, 4), {1, 2, 3})), Outcome::chunk);
    const auto registered = quillmere::testing::item(store().openChunks().at("書斎の Mac"), 0);
    const fs::path file = library.paths().audio() / *registered.audioPath;
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::vector<std::uint8_t> resent;
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove(file); }, {1, 2, 3}},
        {"cut short",
         [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << 'x'; },
         {1, 2, 3}},
        // A whole file is never replaced by a copy that merely carries the same numbers.
        {"whole", [] {}, {7, 8, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        EXPECT_EQ(receive(put(meta(Kind::chunk, now, 4), c.resent)), Outcome::duplicate);
        EXPECT_EQ(bytesOf(file), (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_EQ(filesBelow(library.paths().audio()), 1);
        EXPECT_EQ(tmpFiles(), 0);
    }
    // Once the pipeline is done with a chunk its file may go for good.
    store().markChunks({registered.id}, Chunk::Stage::used, true);
    fs::remove(file);
    EXPECT_EQ(receive(put(meta(Kind::chunk, now, 4), {1, 2, 3})), Outcome::duplicate);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(tmpFiles(), 0);
}

TEST_F(InboxReceiverUploadTests, KindsForTheRecorderAreRefusedAndStay) {
    for (const auto kind : {Kind::mirror, Kind::audio, Kind::command}) {
        SCOPED_TRACE(std::string(toRaw(kind)));
        const auto envelope = put(meta(kind, now), {});
        EXPECT_EQ(failure(envelope), TransferError::badEnvelope("受け手に届く種類ではありません: " +
                                                                std::string(toRaw(kind)))
                                         .description());
        EXPECT_TRUE(fs::exists(envelope));
    }
}

TEST_F(InboxReceiverUploadTests, AnEnvelopeFromAnotherSenderOrDamagedStays) {
    const Identity other = Identity::make("よその Mac");
    const auto forged =
        plainBox().put(Envelope::seal(std::vector<std::uint8_t>{1}, meta(Kind::chunk, now), other,
                                      libraryIdentity.card()),
                       libraryIdentity.id, recorder.id);
    EXPECT_EQ(failure(forged), TransferError::unknownSender(other.id).description());
    EXPECT_TRUE(fs::exists(forged));

    const auto damaged = plainBox().put({'Q', 'M', 'E', '1', 0}, libraryIdentity.id, recorder.id);
    EXPECT_FALSE(failure(damaged).empty());
    EXPECT_TRUE(fs::exists(damaged));
}

TEST_F(InboxReceiverUploadTests, AFileBecomesARecordingOfTheNamedSource) {
    auto m = meta(Kind::file, now, 3, "wav");
    m.name = "会議.wav";
    const auto envelope = put(m, toneBytes(work.path(), 440));
    EXPECT_EQ(receive(envelope), Outcome::imported);
    EXPECT_FALSE(fs::exists(envelope));
    EXPECT_EQ(receivedCount(), 1);
    EXPECT_EQ(tmpFiles(), 0);
    const auto recordings = store().recentRecordings(5);
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_EQ(recordings[0].source, "書斎の Mac");
    EXPECT_EQ(recordings[0].sourceKind, SourceKind::device);
    EXPECT_EQ(recordings[0].startedAt, now);
    EXPECT_EQ(recordings[0].seq, 3);
    EXPECT_EQ(recordings[0].originalName, "会議.wav");
    EXPECT_FALSE(recordings[0].originalPath);
}

TEST_F(InboxReceiverUploadTests, EmptyDeviceAndExtensionFallBackToTheDeviceNameAndM4a) {
    auto m = meta(Kind::file, now, 1, "");
    m.device = "";
    EXPECT_EQ(receive(put(m, toneBytes(work.path(), 550))), Outcome::imported);
    const auto recording = store().recentRecordings(1).at(0);
    EXPECT_EQ(recording.source, "居間の Mac");
    ASSERT_TRUE(recording.audioPath);
    EXPECT_TRUE(recording.audioPath->ends_with(".m4a")) << *recording.audioPath;
}

TEST_F(InboxReceiverUploadTests, TheSameFileAgainIsADuplicateWithoutTouchingTheDevice) {
    const auto audio = toneBytes(work.path(), 660);
    EXPECT_EQ(receive(put(meta(Kind::file, now, 1, "wav"), audio)), Outcome::imported);
    const auto again = put(meta(Kind::file, now, 1, "wav"), audio);
    EXPECT_EQ(receive(again), Outcome::duplicate);
    EXPECT_FALSE(fs::exists(again));
    EXPECT_EQ(receivedCount(), 1);
    EXPECT_EQ(device(recorder).duplicateCount, 1);
    EXPECT_EQ(store().recentRecordings(5).size(), 1u);
    EXPECT_EQ(notTaken(), (std::vector<std::pair<std::string, SentFile::Outcome>>{
                              {again.filename().string(), SentFile::Outcome::duplicate}}));
}

TEST_F(InboxReceiverUploadTests, AnotherFileWithTheSameOriginIsImportedUnderTheNextFreeNumber) {
    EXPECT_EQ(receive(put(meta(Kind::file, now, 1, "wav"), toneBytes(work.path(), 700))),
              Outcome::imported);
    EXPECT_EQ(receive(put(meta(Kind::file, now, 2, "wav"), toneBytes(work.path(), 710))),
              Outcome::imported);
    // Numbers 1 and 2 of this start are taken; different content must not be thrown away.
    const auto envelope = put(meta(Kind::file, now, 1, "wav"), toneBytes(work.path(), 720));
    EXPECT_EQ(receive(envelope), Outcome::imported);
    EXPECT_FALSE(fs::exists(envelope));
    EXPECT_EQ(store().recentRecordings(1).at(0).seq, 3);
    EXPECT_EQ(receivedCount(), 3);
}

TEST_F(InboxReceiverUploadTests, ContentAlreadyImportedElsewhereIsADuplicateNotAReception) {
    const auto audio = toneBytes(work.path(), 800);
    const auto first = put(meta(Kind::file, now, 1, "wav"), audio);
    EXPECT_EQ(receive(first), Outcome::imported);
    auto m = meta(Kind::file, now.adding(60), 1, "wav");
    m.name = "同じ会議.wav";
    const auto again = put(m, audio);
    EXPECT_EQ(receive(again), Outcome::duplicate);
    EXPECT_FALSE(fs::exists(again));
    // A file already held is no reception: the devices page counts it apart.
    EXPECT_EQ(receivedCount(), 1);
    EXPECT_EQ(device(recorder).duplicateCount, 1);
    EXPECT_EQ(device(recorder).refusedCount, 0);
    const auto listed = store().filesNotTaken(recorder.id, now, 10);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "同じ会議.wav");
    EXPECT_EQ(listed[0].at, now);
    // The first one's row says it was taken; taken files are not listed for the recorder.
    EXPECT_EQ(
        store()
            .db
            .query("SELECT outcome FROM device_files WHERE envelope = ?", first.filename().string())
            .at(0)
            .string("outcome"),
        "taken");
}

TEST_F(InboxReceiverUploadTests, AnUploadSentAgainAfterItsImportStaysTaken) {
    // The recorder sends an envelope again when the answer to its upload was lost; the scan
    // may have taken the first copy in between.
    const auto audio = toneBytes(work.path(), 820);
    const auto envelope = put(meta(Kind::file, now, 1, "wav"), audio);
    const auto sealed = bytesOf(envelope);
    EXPECT_EQ(receive(envelope), Outcome::imported);
    plainBox().put(sealed, libraryIdentity.id, recorder.id, envelope.filename().string());
    EXPECT_EQ(receive(envelope), Outcome::duplicate);
    EXPECT_TRUE(notTaken().empty());
    EXPECT_EQ(device(recorder).duplicateCount, 0);
    EXPECT_EQ(receivedCount(), 1);
}

TEST_F(InboxReceiverUploadTests, AFileWithoutStartTimeGoesStraightToTheImporter) {
    EXPECT_EQ(receive(put(meta(Kind::file, std::nullopt, 1, "wav"), toneBytes(work.path(), 900))),
              Outcome::imported);
}

TEST_F(InboxReceiverUploadTests, AFileThatIsNoAudioIsRefusedWithItsReasonAndNotedForTheSender) {
    struct Case {
        std::string ext;
        std::vector<std::uint8_t> payload;
        std::string reason;
    };
    const Case cases[] = {
        {"txt", {'h', 'i'}, "対応していない形式です"},
        {"wav", {'n', 'o'}, "壊れているか、音声のファイルではありません"},
    };
    std::int64_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        auto m = meta(Kind::file, now, ++seq, c.ext);
        m.name = "../../" + c.ext + "'); DELETE FROM devices; --";
        const auto envelope = put(m, c.payload);
        EXPECT_EQ(receive(envelope), Outcome::refused);
        // The same bytes would fail on every pass: the envelope goes once the sender can hear.
        EXPECT_FALSE(fs::exists(envelope));
        EXPECT_EQ(tmpFiles(), 0);
        const auto listed = store().filesNotTaken(recorder.id, now, 1);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].envelope, envelope.filename().string());
        EXPECT_EQ(listed[0].name, m.name);
        EXPECT_EQ(listed[0].outcome, SentFile::Outcome::refused);
        EXPECT_EQ(listed[0].reason, c.reason);
    }
    EXPECT_EQ(device(recorder).refusedCount, 2);
    EXPECT_EQ(receivedCount(), 0);
    EXPECT_TRUE(store().recentRecordings(5).empty());
    EXPECT_EQ(store().devices().size(), 1u);
    EXPECT_FALSE(fs::exists(library.root().parent_path() / "txt'); DELETE FROM devices; --"));
}

TEST_F(InboxReceiverUploadTests, ARefusalThatCannotBeNotedLeavesTheEnvelopeForTheNextPass) {
    store().db.execute("CREATE TEMP TRIGGER no_notes BEFORE INSERT ON device_files "
                       "BEGIN SELECT RAISE(FAIL, 'device_files is read-only'); END");
    const auto envelope = put(meta(Kind::file, now, 1, "wav"), {'n', 'o'});
    EXPECT_FALSE(failure(envelope).empty());
    EXPECT_TRUE(fs::exists(envelope));
    EXPECT_EQ(tmpFiles(), 0);
    EXPECT_EQ(device(recorder).refusedCount, 0);
}

TEST_F(InboxReceiverUploadTests, TheStatusAnswerListsEachDeviceOnlyItsOwnFilesNotTaken) {
    const Identity other = Identity::make("書斎の Mac");
    approve(other);
    auto m = meta(Kind::file, now, 1, "wav");
    m.name = "会議.wav";
    put(m, {'n', 'o'});
    put(meta(Kind::file, now, 2, "wav"), toneBytes(work.path(), 830));
    put(meta(Kind::file, now, 3, "wav"), {'x'}, other);
    const auto report = receiver->scan();
    EXPECT_EQ(report.refused, 2);
    EXPECT_EQ(report.imported, 1);
    EXPECT_TRUE(report.failed.empty());

    const BoxHTTP::Service service = receiver->routerService(std::nullopt);
    auto status = [&](const Identity& who) {
        std::vector<std::pair<std::string, std::string>> headers;
        for (auto& [name, value] :
             BoxHTTP::signedHeaders(who, libraryIdentity.card(), "GET", "/v1/status", {}, now))
            headers.emplace_back(name, value);
        const auto response =
            service.handle(BoxHTTP::Request("GET", "/v1/status", headers, {}), now);
        EXPECT_EQ(response.status, 200);
        return JSONDecoder::decode<BoxHTTP::Status>(ByteView(response.body));
    };
    const auto mine = status(recorder);
    ASSERT_EQ(mine.notTaken.size(), 1u);
    EXPECT_EQ(mine.notTaken[0].name, "会議.wav");
    EXPECT_EQ(mine.notTaken[0].outcome, BoxHTTP::NotTaken::Outcome::refused);
    EXPECT_EQ(mine.notTaken[0].reason, "壊れているか、音声のファイルではありません");
    EXPECT_EQ(mine.notTaken[0].at, now);
    const auto theirs = status(other);
    ASSERT_EQ(theirs.notTaken.size(), 1u);
    EXPECT_EQ(theirs.notTaken[0].name, "chunk.m4a");

    // A week on, the word is old news and no longer listed.
    now = now.adding(InboxReceiver::notTakenSeconds + 1);
    EXPECT_TRUE(status(recorder).notTaken.empty());
}

TEST_F(InboxReceiverUploadTests, TheSendersExtensionMustBeAShortPlainName) {
    struct Case {
        std::string ext;
        std::optional<std::string> accepted;
    };
    const Case cases[] = {
        {"m4a", "m4a"},
        {"WAV", "wav"},
        {"", "m4a"},
        {"abcdefghij", "abcdefghij"},
        {"abcdefghijk", std::nullopt},
        {"../../x", std::nullopt},
        {"a/b", std::nullopt},
        {"m4a.", std::nullopt},
        {".m4a", std::nullopt},
        {" wav", std::nullopt},
        {std::string("wa\0v", 4), std::nullopt},
        {"ｗａｖ", std::nullopt},
        {"ÄAC", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        EnvelopeMeta m;
        m.ext = c.ext;
        if (c.accepted) {
            EXPECT_EQ(InboxReceiver::fileExtension(m), *c.accepted);
        } else {
            try {
                InboxReceiver::fileExtension(m);
                ADD_FAILURE() << "accepted";
            } catch (const TransferError& error) {
                EXPECT_EQ(error.kind(), TransferError::Kind::badEnvelope);
            }
        }
    }
}

TEST_F(InboxReceiverUploadTests, AnExtensionThatClimbsOutIsRefusedBeforeAnythingIsWritten) {
    for (const auto kind : {Kind::file, Kind::chunk}) {
        SCOPED_TRACE(std::string(toRaw(kind)));
        const auto envelope = put(meta(kind, now, 1, "/../../../escape"), {1, 2});
        EXPECT_EQ(failure(envelope),
                  TransferError::badEnvelope("使えない拡張子です").description());
        EXPECT_TRUE(fs::exists(envelope));
    }
    EXPECT_EQ(filesBelow(library.paths().audio()), 0);
    EXPECT_EQ(tmpFiles(), 0);
    EXPECT_FALSE(fs::exists(library.root().parent_path() / "escape"));
}

TEST_F(InboxReceiverUploadTests, AFailingReceptionCounterDoesNotMakeAReceivedItemAFailure) {
    put(meta(Kind::chunk, now, 1), {1});
    put(meta(Kind::file, now, 1, "wav"), toneBytes(work.path(), 1000));
    breakDeviceUpdates();
    const auto report = receiver->scan();
    EXPECT_EQ(report.chunks, 1);
    EXPECT_EQ(report.imported, 1);
    EXPECT_TRUE(report.failed.empty());
    EXPECT_TRUE(plainBox().envelopes(libraryIdentity.id, recorder.id).empty());
}

TEST_F(InboxReceiverUploadTests, AFailingChunkRegistrationRemovesTheWrittenFile) {
    store().db.execute("CREATE TEMP TRIGGER no_chunks BEFORE INSERT ON chunks "
                       "BEGIN SELECT RAISE(FAIL, 'chunks are read-only'); END");
    const auto envelope = put(meta(Kind::chunk, now), {1});
    EXPECT_FALSE(failure(envelope).empty());
    EXPECT_TRUE(fs::exists(envelope));
    EXPECT_EQ(filesBelow(library.paths().audio()), 0);
}

TEST_F(InboxReceiverUploadTests, ALinkPlantedInTheInboxIsNotFollowed) {
    const fs::path outside = work / "outside.qmenv";
    {
        std::ofstream out(outside, std::ios::binary);
        const auto sealed = Envelope::seal(std::vector<std::uint8_t>{1}, meta(Kind::chunk, now),
                                           recorder, libraryIdentity.card());
        out.write(reinterpret_cast<const char*>(sealed.data()),
                  static_cast<std::streamsize>(sealed.size()));
    }
    const fs::path link = plainBox().inbox(libraryIdentity.id, recorder.id) /
                          "0a0a0a0a-0000-4000-8000-000000000000.qmenv";
    fs::create_directories(link.parent_path());
    fs::create_symlink(outside, link);
    EXPECT_FALSE(failure(link).empty());
    EXPECT_TRUE(store().openChunks().empty());
}

/// Every file under the audio folder's "chunks", relative to the audio folder.
std::set<std::string> chunkFiles(const AppPaths& paths) {
    std::set<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(paths.audio() / "chunks", ec), end; !ec && it != end;
         it.increment(ec))
        if (it->is_regular_file())
            files.insert(fs::relative(it->path(), paths.audio()).string());
    return files;
}

std::set<std::string> chunkRows(Store& store) {
    std::set<std::string> paths;
    for (const auto& row : store.db.query("SELECT audio_path FROM chunks"))
        if (auto path = row.string("audio_path"))
            paths.insert(*path);
    return paths;
}

TEST(ReceivedChunkKillTests, AKilledReceiverLeavesNoChunkAudioWithoutItsRow) {
    TempDir home("quillmere-kill");
    const AppPaths paths(home / "Library");
    const Box box(home / "box");
    const Identity library = Identity::make("書斎の本体");
    const Identity recorder = Identity::make("居間の Mac");
    {
        Store store(paths);
        store.saveDevice(recorder.id, recorder.name, "mac", recorder.card().publicKey,
                         Device::Status::approved);
    }
    const Date start = TestLibrary::fixedNow;
    std::vector<std::uint8_t> audio(64 * 1024);
    std::int64_t seq = 0;
    std::map<std::int64_t, std::uint8_t> sent;  // seq → the byte its audio is made of
    const auto putChunks = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ++seq;
            EnvelopeMeta m;
            m.kind = EnvelopeMeta::Kind::chunk;
            m.device = "書斎の Mac";
            m.startedAt = start;
            m.seq = seq;
            m.duration = 60;
            m.name = "chunk.m4a";
            m.ext = "m4a";
            std::fill(audio.begin(), audio.end(), static_cast<std::uint8_t>(seq));
            sent[seq] = static_cast<std::uint8_t>(seq);
            box.put(Envelope::seal(audio, m, recorder, library.card()), library.id, recorder.id);
        }
    };

    // Each trial kills a receiver at some point of its pass; the kill lands anywhere from
    // before the first envelope to after the last.
    constexpr int trials = 50;
    std::mt19937 random(4711);
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        putChunks(3);
        ASSERT_TRUE(quillmere::testing::killMidway(
            [&](const std::function<void()>& ready) {
                auto store = std::make_shared<Store>(paths);
                auto receiver = InboxReceiver::make(store, library, nullptr);
                receiver->attach(box);
                ready();
                receiver->scan();
            },
            std::chrono::microseconds(random() % 20'000)));

        Store store(paths);
        const auto rows = chunkRows(store);
        for (const auto& file : chunkFiles(paths))
            EXPECT_TRUE(rows.count(file)) << file;
    }

    // The next start clears what the kills left in "tmp", and a whole pass brings in every
    // chunk, each with its own audio, also those whose audio a kill kept from its place.
    auto store = std::make_shared<Store>(paths);
    auto receiver = InboxReceiver::make(store, library, nullptr);
    receiver->attach(box);
    receiver->scan();
    EXPECT_TRUE(box.envelopes(library.id, recorder.id).empty());
    EXPECT_EQ(chunkFiles(paths), chunkRows(*store));
    const auto rows = store->db.query("SELECT seq, audio_path FROM chunks ORDER BY seq");
    ASSERT_EQ(rows.size(), sent.size());
    for (const auto& row : rows) {
        const auto bytes = bytesOf(paths.audio() / row.string("audio_path").value_or(""));
        ASSERT_EQ(bytes.size(), audio.size());
        EXPECT_EQ(bytes.front(), sent.at(row.int_("seq").value_or(0)));
    }
    EXPECT_EQ(filesBelow(paths.root / "tmp"), 0);
}

}  // namespace
}  // namespace quillmere::testing
