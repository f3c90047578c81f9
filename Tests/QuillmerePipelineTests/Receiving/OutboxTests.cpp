/*
 * Checks the sending side of the shared folder: an outbox turns an audio file into one sealed
 * envelope in the library's inbox. Formats that can travel as they are keep their bytes, others
 * are converted to AAC in the temporary folder first. The tests play the library themselves,
 * reading through a Box on the same folder and opening with the library's identity and the
 * sender's card. Since TMPDIR points into the test's own folder, they can also check that neither
 * success nor failure leaves files behind. The last tests cover pairing, the count of waiting
 * files and the sender's stored identity.
 */
#include "QuillmerePipeline/Receiving/Outbox.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCore/System/ComputerName.hpp"
#include "QuillmereCore/System/RegularFile.hpp"
#include "QuillmerePipeline/Audio/AudioArchiver.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/LocalTime.hpp"
#include "Support/PipeFixtures.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::callWithin;
using testing::makeFifo;
using testing::ScopedEnv;
using testing::TempDir;

Bytes bytesOfFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators keep whitespace and line ends, so the bytes are exact. A file that
    // cannot be opened gives an empty result, not an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, std::string_view text) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
    // caller passes the file on.
    std::ofstream(path, std::ios::binary) << text;
}

void writeTone(const fs::path& wav, double seconds) {
    testing::writeWav(wav, testing::tone(seconds, 22050), 22050, 1);
}

/// A recorder-style M4A made from a tone.
void writeM4A(const fs::path& m4a, const fs::path& scratch, double seconds) {
    // The scratch folder must not hold another source.wav, since this one is overwritten and then
    // deleted. Callers pass the test's root, not the watched temporary folder.
    const fs::path wav = scratch / "source.wav";
    writeTone(wav, seconds);
    AudioArchiver::convertToAAC(wav, m4a);
    fs::remove(wav);
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    // Throws if the folder does not exist, so an empty result means that the folder is there and
    // has nothing in it.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.push_back(entry.path());
    return found;
}

// The members depend on their order of declaration: the paths need dir, TMPDIR needs the path, and
// the outbox needs the box. Destruction runs backwards, so the variable is restored before its
// path and the folder go away.
class OutboxTests : public ::testing::Test {
protected:
    // Runs after the members are set up, so TMPDIR briefly names a folder that does not exist yet;
    // it does exist before a test body starts.
    OutboxTests() { fs::create_directories(temporary); }

    /// Opens the one envelope this computer left in the library's inbox, as the library does.
    Envelope::Opened onlyEnvelope() {
        // ASSERT cannot be used in a function that returns a value, hence the EXPECT and the early
        // return that protects front().
        const auto items = box.envelopes(library.id, outbox.identity.id);
        EXPECT_EQ(items.size(), 1u);
        if (items.empty())
            return {};
        // Opening takes the library's full identity but just the card of the sender.
        return Envelope::open(bytesOfFile(items.front().url), library, outbox.identity.card());
    }

    TempDir dir;
    fs::path files = [this] {
        fs::create_directories(dir / "files");
        return dir / "files";
    }();
    // The system's temporary folder for the code under test, to see what it leaves there.
    fs::path temporary = dir / "tmp";
    ScopedEnv tmpdir{"TMPDIR", temporary.c_str()};
    Box box{dir / "box"};
    Identity library = Identity::make("書斎");
    Outbox outbox{box, Identity::make("居間のノート")};
};

TEST_F(OutboxTests, AnM4AInAnyLetterCaseGoesAsItIs) {
    const auto file = files / "Talk.M4A";
    writeM4A(file, dir.path(), 2.0);

    outbox.send(file, library.card(), "居間のマイク");

    const auto opened = onlyEnvelope();
    // Equal bytes show that the file was neither converted nor rewrapped.
    EXPECT_EQ(opened.payload, bytesOfFile(file));
    EXPECT_EQ(opened.meta.kind, EnvelopeMeta::Kind::file);
    EXPECT_EQ(opened.meta.device, "居間のマイク");
    EXPECT_EQ(opened.meta.name, "Talk.M4A");
    // The extension is lowered to "m4a" while the name keeps its own spelling, "Talk.M4A".
    EXPECT_EQ(opened.meta.ext, "m4a");
    EXPECT_EQ(opened.meta.seq, 0);
    ASSERT_TRUE(opened.meta.duration);
    EXPECT_NEAR(*opened.meta.duration, 2.0, 0.05);
    EXPECT_FALSE(opened.meta.peak);
    EXPECT_FALSE(opened.meta.offset);
    EXPECT_TRUE(opened.meta.startedAt);
    // Sending copies; the user's file stays where it was.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(entries(temporary).empty());
}

TEST_F(OutboxTests, AWAVIsConvertedAndNoTemporaryFileRemains) {
    const auto file = files / "memo.wav";
    writeTone(file, 3.0);

    outbox.send(file, library.card(), "居間");

    const auto opened = onlyEnvelope();
    // The name stays that of the source file, and the extension describes the payload, so the two
    // differ after a conversion.
    EXPECT_EQ(opened.meta.name, "memo.wav");
    EXPECT_EQ(opened.meta.ext, "m4a");
    ASSERT_TRUE(opened.meta.duration);
    EXPECT_NEAR(*opened.meta.duration, 3.0, 0.01);
    EXPECT_TRUE(entries(temporary).empty());

    // The payload is the AAC copy: an MPEG-4 file of 16 kHz mono holding the whole tone.
    const auto received = dir / "received.m4a";
    std::ofstream(received, std::ios::binary)
        .write(reinterpret_cast<const char*>(opened.payload.data()),
               static_cast<std::streamsize>(opened.payload.size()));
    const auto reader = AudioFileReader::open(received);
    // The source was written at 22050 Hz, so 16000 here shows that the conversion also resampled
    // it. The length counts sample frames, so dividing by 16000 gives seconds.
    EXPECT_EQ(reader->processingFormat().sampleRate, 16000);
    EXPECT_EQ(reader->processingFormat().channelCount, 1);
    EXPECT_NEAR(static_cast<double>(reader->length()) / 16000, 3.0, 0.05);
    // An MPEG-4 file begins with a four-byte size followed by the type "ftyp", so bytes 4 to 7
    // identify the container.
    EXPECT_EQ(std::string(opened.payload.begin() + 4, opened.payload.begin() + 8), "ftyp");
}

TEST_F(OutboxTests, FilesThatCannotBeReadAsAudio) {
    struct Case {
        const char* name;
        bool sent;
    };
    // Only a file that needs no conversion can go without being understood.
    const Case cases[] = {{"broken.m4a", true},
                          {"broken.MP3", true},
                          {"broken.flac", true},
                          {"broken.wav", false},
                          {"broken", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own box, so the count of one envelope is not disturbed by the cases
        // before it.
        const Box caseBox{dir / "boxes" / c.name};
        const Outbox sender{caseBox, outbox.identity};
        const auto file = files / c.name;
        writeBytes(file, "not audio at all");

        if (c.sent) {
            sender.send(file, library.card(), "居間");
            const auto items = caseBox.envelopes(library.id, sender.identity.id);
            ASSERT_EQ(items.size(), 1u);
            const auto opened =
                Envelope::open(bytesOfFile(items.front().url), library, sender.identity.card());
            EXPECT_EQ(opened.payload, bytesOf("not audio at all"));
            // The duration stays unset when the audio cannot be read, but the start time is there
            // all the same, as it does not depend on decoding.
            EXPECT_FALSE(opened.meta.duration);
            EXPECT_EQ(opened.meta.name, c.name);
            EXPECT_TRUE(opened.meta.startedAt);
        } else {
            // WAV and a name without extension go through the converter, which cannot read the
            // text, so the send fails before an envelope is written.
            EXPECT_ANY_THROW(sender.send(file, library.card(), "居間"));
            EXPECT_TRUE(caseBox.envelopes(library.id, sender.identity.id).empty());
        }
        EXPECT_TRUE(entries(temporary).empty());
    }
}

TEST_F(OutboxTests, TheStartTimeComesFromTheFileName) {
    // The digits in the name are local time, so the same name means two instants: 10:20:30 in
    // Tokyo is 01:20:30 in UTC. A result that ignored the zone would fail in one of the two
    // rounds.
    for (const char* zone : {"UTC", "Asia/Tokyo"}) {
        SCOPED_TRACE(zone);
        // Has to stay in force until the comparison, because both the send and localTime read the
        // current zone.
        testing::ScopedTimeZone inZone(zone);
        // The slash in "Asia/Tokyo" just makes a nested folder, so each zone still has a box of
        // its own.
        const Outbox sender{Box(dir / "boxes" / zone), outbox.identity};
        const auto file = files / "録音 2026-03-05 10.20.30.flac";
        writeBytes(file, "flac in name only");

        sender.send(file, library.card(), "居間");

        const auto items = sender.box.envelopes(library.id, sender.identity.id);
        ASSERT_EQ(items.size(), 1u);
        const auto opened =
            Envelope::open(bytesOfFile(items.front().url), library, sender.identity.card());
        EXPECT_EQ(opened.meta.startedAt, testing::localTime(2026, 3, 5, 10, 20, 30));
        EXPECT_EQ(opened.meta.ext, "flac");
    }
}

TEST_F(OutboxTests, AnEnvelopeOpensOnlyForTheLibraryItWasSealedFor) {
    const auto file = files / "a.m4a";
    writeBytes(file, "payload");
    outbox.send(file, library.card(), "居間");

    const auto items = box.envelopes(library.id, outbox.identity.id);
    ASSERT_EQ(items.size(), 1u);
    const auto sealed = bytesOfFile(items.front().url);
    // First the wrong recipient with the right sender, then the right recipient with the wrong
    // sender: each side alone is enough to make opening fail.
    EXPECT_THROW(Envelope::open(sealed, Identity::make("よその本体"), outbox.identity.card()),
                 TransferError);
    EXPECT_THROW(Envelope::open(sealed, library, Identity::make("偽物").card()), TransferError);
}

TEST_F(OutboxTests, AMissingFileOrAnUnusableCardFailsAndLeavesNothing) {
    // The two names take different paths: the m4a is read directly, the wav goes to the converter,
    // and both must report the missing file.
    EXPECT_THROW(outbox.send(files / "gone.m4a", library.card(), "居間"), std::exception);
    EXPECT_THROW(outbox.send(files / "gone.wav", library.card(), "居間"), std::exception);
    // A folder exists and has an audio extension, so neither the name nor an existence check would
    // stop it.
    fs::create_directory(files / "folder.m4a");
    EXPECT_THROW(outbox.send(files / "folder.m4a", library.card(), "居間"),
                 RegularFile::NotRegular);

    // The audio itself is fine, so the damaged key is what fails. The wav also needs a converted
    // copy, which must not be left behind on this path.
    const auto file = files / "memo.wav";
    writeTone(file, 0.5);
    Card broken = library.card();
    broken.publicKey = "not base64 ***";
    EXPECT_THROW(outbox.send(file, broken, "居間"), TransferError);

    // The damaged card keeps the library's id, so an envelope written for it would show up in this
    // inbox.
    EXPECT_TRUE(box.envelopes(library.id, outbox.identity.id).empty());
    EXPECT_TRUE(entries(temporary).empty());
}

TEST_F(OutboxTests, APipeNamedLikeAudioIsRefusedWithoutWaitingOnIt) {
    for (const char* name : {"x.m4a", "x.wav"}) {
        SCOPED_TRACE(name);
        const fs::path fifo = files / name;
        makeFifo(fifo);
        // Opening a pipe for reading normally blocks until someone opens it for writing. The call
        // therefore gets one second: an empty outer value means that it never returned, a null
        // inner pointer that it returned without throwing.
        const auto thrown = callWithin(std::chrono::seconds(1), fifo,
                                       [&] { outbox.send(fifo, library.card(), "居間"); });
        ASSERT_TRUE(thrown.has_value()) << "the send waited on the pipe";
        ASSERT_TRUE(*thrown);
        try {
            // An exception pointer does not reveal its type, so it is thrown again to tell the
            // expected refusal from other errors.
            std::rethrow_exception(*thrown);
        } catch (const RegularFile::NotRegular& error) {
            EXPECT_EQ(error.code(), std::errc::invalid_argument);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "refused otherwise: " << error.what();
        }
    }
    EXPECT_TRUE(box.envelopes(library.id, outbox.identity.id).empty());
    EXPECT_TRUE(entries(temporary).empty());
}

TEST_F(OutboxTests, PairingThroughTheFolder) {
    box.publish(library.card());
    const Identity other = Identity::make("別の本体");
    // With a second library in the folder, the checks can show that a request and an approval
    // count for one library alone.
    box.publish(other.card());

    EXPECT_EQ(outbox.status(library.card()), Box::PairingStatus::none);
    outbox.request(library.card());
    EXPECT_EQ(outbox.status(library.card()), Box::PairingStatus::requested);
    const auto requests = box.requests(library.id);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front(), outbox.identity.card());
    // Plays the library's part by writing the approval into the folder, which is where the outbox
    // looks for its status.
    box.approve(requests.front(), library.id);
    EXPECT_EQ(outbox.status(library.card()), Box::PairingStatus::approved);
    EXPECT_EQ(outbox.status(other.card()), Box::PairingStatus::none);

    // The library shows the same code for the same pair.
    EXPECT_EQ(outbox.checkCode(library.card()),
              Card::checkCode(library.card(), outbox.identity.card()));
    // The code depends on both cards, so the same sender gets a different one with the other
    // library.
    EXPECT_NE(outbox.checkCode(library.card()), outbox.checkCode(other.card()));

    EXPECT_EQ(outbox.libraries().size(), 2u);
    // The argument is an id to leave out of the list, which lets a computer skip its own library.
    const auto others = outbox.libraries(library.id);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others.front().id, other.id);
    // An id that matches nothing removes nothing.
    EXPECT_EQ(outbox.libraries("0000000000000000").size(), 2u);
}

TEST_F(OutboxTests, OutgoingCountsWhatWaitsInTheLibrary) {
    EXPECT_EQ(outbox.outgoing(library.card()), (Box::Outgoing{0, 0}));
    const auto file = files / "a.mp3";
    // An mp3 goes unconverted, so a single byte is content enough.
    writeBytes(file, "x");
    outbox.send(file, library.card(), "居間");
    // Sending the same file again adds a second envelope; the two neither merge nor overwrite each
    // other.
    outbox.send(file, library.card(), "居間");
    EXPECT_EQ(outbox.outgoing(library.card()), (Box::Outgoing{2, 0}));
}

TEST_F(OutboxTests, TheSenderIdentityIsMadeOnceInTheDataRoot) {
    const AppPaths paths(dir / "root");
    const Identity first = Outbox::senderIdentity(paths);
    EXPECT_TRUE(fs::exists(dir / "root" / "keys" / "sender.json"));
    EXPECT_EQ(first.name, ComputerName::current());
    EXPECT_FALSE(first.name.empty());
    // Equality with the first result means that the stored file was read back, as a new identity
    // would have another id and key.
    EXPECT_EQ(Outbox::senderIdentity(paths), first);
}

}  // namespace
}  // namespace quillmere
