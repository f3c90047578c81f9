/*
 * Exercises sealing and opening of envelopes from one identity to another, in memory, into
 * caller-held buffers and from files. Most tests make a fresh library and recorder, seal with one
 * side's private key and the other's card, then open with the roles swapped and compare metadata
 * and payload. Other tests build or alter envelopes byte by byte, which pins the layout: magic,
 * header length, JSON header, key length, ephemeral key, ciphertext. Failures are compared as
 * text, so the order of the checks in opening is fixed as well as their outcome. Key agreements
 * are kept between calls, so several tests repeat the same work to cover both the first use and
 * the later ones.
 */
#include "QuillmereTransfer/Crypto/Envelope.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereTransfer/Basics/Base64.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "QuillmereTransfer/Crypto/HPKE.hpp"
#include "Support/Checked.hpp"
#include "Support/Hex.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere {
namespace {

using testing::TempDir;

// A library and a recorder, each with its identity in its own data root.
struct Pair {
    // The directories are declared before the identities because members are initialised in
    // declaration order and the identities take their paths from them. Destruction runs in
    // reverse, so the identities go first.
    TempDir libraryRoot{"quillmere-library"};
    TempDir recorderRoot{"quillmere-recorder"};
    Identity library = Identity::loadOrCreate(Identity::libraryFile(libraryRoot.path()), "Library");
    Identity recorder =
        Identity::loadOrCreate(Identity::senderFile(recorderRoot.path()), "Recorder");
};

// Sets every metadata field used here except the offset. The values are fixed because one test
// compares their JSON character by character. Tests that need another kind or an absent field
// change their own copy.
EnvelopeMeta chunkMeta() {
    EnvelopeMeta meta;
    meta.kind = EnvelopeMeta::Kind::chunk;
    meta.device = "Studio Mac";
    meta.startedAt = Date(1765770000);
    meta.seq = 42;
    meta.duration = 120.0;
    meta.peak = 0.5;
    meta.name = "chunk-42.m4a";
    meta.ext = "m4a";
    return meta;
}

// Turns the outcome of a call into one string, so that a table can list success and three kinds of
// failure side by side. Only TransferError keeps its message; the other two give just their type.
// Any other exception, such as std::system_error, passes through and fails the calling test.
std::string description(const std::function<void()>& f) {
    try {
        f();
    } catch (const TransferError& e) {
        return "TransferError: " + e.description();
    } catch (const JSONError& e) {
        return "JSONError";
    } catch (const CryptoError& e) {
        return "CryptoError";
    }
    return "opened";
}

// Reads two bytes with the high one first: 0x00 0x39 gives 57. There is no bounds check, so the
// caller must know that at + 1 lies inside the buffer.
std::uint16_t be16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// An envelope built from its parts with the HPKE layer directly, to reach the checks that come
// after decryption and to confirm the layout independently of `Envelope::seal`.
Bytes craft(const std::string& header, ByteView plaintext, const Identity& from, const Card& to) {
    // The decoded key is dereferenced without a check, so the card passed in must hold valid
    // Base64. The sender's private key goes into the setup, which is what ties the envelope to its
    // sender.
    auto sender = hpke::setupAuthS(crypto::X25519PublicKey::fromRaw(*base64::decode(to.publicKey)),
                                   viewOf(Envelope::info), from.privateKey);
    // The authenticated data is the magic followed by the header bytes exactly as written, without
    // the length field between them. A header that differs by one space therefore no longer
    // decrypts, even when it parses to the same route.
    Bytes aad = bytesOf("QME1");
    aad.insert(aad.end(), header.begin(), header.end());
    const Bytes ct = sender.context.seal(aad, plaintext);
    Bytes out = bytesOf("QME1");
    // The header length takes two bytes, high byte first. The usual 57-byte header gives 0x00
    // 0x39.
    out.push_back(static_cast<std::uint8_t>(header.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    // These two bytes are the length of the encapsulated key, 32, in the same high-byte-first form
    // as the header length.
    out.push_back(0);
    out.push_back(32);
    out.insert(out.end(), sender.enc.begin(), sender.enc.end());
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
}

// Lays out what gets encrypted: a four-byte length of the metadata, high byte first, then the
// metadata, then the payload. 144 bytes of JSON give 0, 0, 0, 144. The JSON isn't validated, so
// callers can pass metadata that must be refused after decryption.
Bytes plaintextOf(const std::string& metaJSON, const std::string& payload) {
    Bytes p;
    const auto m = static_cast<std::uint32_t>(metaJSON.size());
    for (int shift : {24, 16, 8, 0})
        p.push_back(static_cast<std::uint8_t>(m >> shift));
    p.insert(p.end(), metaJSON.begin(), metaJSON.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

TEST(EnvelopeTests, SealsAndOpensEveryKindBetweenTwoDataRoots) {
    Pair pair;
    const Bytes audio = crypto::randomBytes(5000);

    EnvelopeMeta command;
    command.kind = EnvelopeMeta::Kind::command;
    command.name = "command";
    command.ext = "json";
    EnvelopeMeta mirror;
    mirror.kind = EnvelopeMeta::Kind::mirror;
    mirror.name = "mirror";
    mirror.ext = "json";
    mirror.seq = 7;
    EnvelopeMeta answer;
    answer.kind = EnvelopeMeta::Kind::audio;
    answer.name = "1234";
    answer.ext = "m4a";
    answer.offset = 12.5;
    // Starts from the chunk's metadata and drops the peak, so this case carries a start time and
    // duration but lacks one optional field. The comparison after opening then shows that absent
    // stays absent instead of becoming zero.
    EnvelopeMeta file = chunkMeta();
    file.kind = EnvelopeMeta::Kind::file;
    file.peak.reset();

    struct Case {
        const char* name;
        EnvelopeMeta meta;
        bool fromRecorder;
    };
    const Case cases[] = {
        {"chunk", chunkMeta(), true}, {"file", file, true},     {"command", command, true},
        {"mirror", mirror, false},    {"audio", answer, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Chunks, files and commands go from recorder to library, mirrors and audio the other way.
        // Both identities thus act as sealer and as opener.
        const Identity& sealer = c.fromRecorder ? pair.recorder : pair.library;
        const Identity& opener = c.fromRecorder ? pair.library : pair.recorder;
        const Bytes envelope = Envelope::seal(audio, c.meta, sealer, opener.card());
        const auto opened = Envelope::open(envelope, opener, sealer.card());
        EXPECT_EQ(opened.meta, c.meta);
        EXPECT_EQ(opened.payload, audio);
        EXPECT_EQ(Envelope::route(envelope), (Envelope::Route{1, sealer.id, opener.id}));
        // Only the addressed identity opens it, and only from the sealer's card.
        EXPECT_NE(description([&] { Envelope::open(envelope, sealer, opener.card()); }), "opened");
        EXPECT_NE(description([&] { Envelope::open(envelope, opener, opener.card()); }), "opened");
    }
}

TEST(EnvelopeTests, FixedCostIsThreeKeyAgreementsToSealAndTwoToOpenThenOneLess) {
    // The identities' public keys are known once loaded: a first envelope costs the ephemeral
    // key pair and the two agreements of the authenticated mode, and opening the two. The
    // agreement of the two identities' keys is then kept, so later envelopes between them cost
    // one agreement less on each side.
    Pair pair;
    const Bytes audio = crypto::randomBytes(100);
    // Both cards are made before counting starts, so that the differences below cover sealing and
    // opening alone.
    const Card libraryCard = pair.library.card();
    const Card recorderCard = pair.recorder.card();
    // The first round counts three operations to seal, one for the ephemeral key pair and two
    // agreements, and two to open. In the second round the agreement between the long-term keys is
    // reused, which leaves two and one. The order of the rounds matters because the first fills
    // what the second relies on.
    for (const auto& [round, sealCost, openCost] :
         {std::tuple{"first", 3u, 2u}, std::tuple{"second", 2u, 1u}}) {
        SCOPED_TRACE(round);
        // The counter is running, so only the difference between two readings says what a call
        // cost. Creating the identities has already moved it.
        const auto beforeSeal = crypto::x25519Operations();
        const Bytes envelope = Envelope::seal(audio, chunkMeta(), pair.recorder, libraryCard);
        EXPECT_EQ(crypto::x25519Operations() - beforeSeal, sealCost);
        const auto beforeOpen = crypto::x25519Operations();
        EXPECT_EQ(Envelope::open(envelope, pair.library, recorderCard).payload, audio);
        EXPECT_EQ(crypto::x25519Operations() - beforeOpen, openCost);
    }
    // Making a card again must not derive the public key anew: the card is equal and the counter
    // doesn't move.
    const auto beforeCards = crypto::x25519Operations();
    EXPECT_EQ(pair.library.card(), libraryCard);
    EXPECT_EQ(crypto::x25519Operations(), beforeCards);
}

TEST(EnvelopeTests, AChangedKeyNeverOpensWithTheSecretKeptForTheOldOne) {
    // Both sides have kept the agreement of the recorder's and the library's keys. Then each in
    // turn gets a new key under the same id: envelopes open with the keys in use only.
    Pair pair;
    const Bytes audio = crypto::randomBytes(300);
    // Sealing and opening once makes both sides keep the agreement of the original keys before any
    // key changes. Without this step a stale secret couldn't show up in the first round.
    const Bytes before = Envelope::seal(audio, chunkMeta(), pair.recorder, pair.library.card());
    ASSERT_EQ(Envelope::open(before, pair.library, pair.recorder.card()).payload, audio);

    // A copy keeps the id, and only the private key is replaced. The route checks therefore still
    // pass, and a secret looked up by id alone would wrongly be the old one.
    Identity newRecorder = pair.recorder;
    newRecorder.privateKey = crypto::X25519PrivateKey::generate();
    Identity newLibrary = pair.library;
    newLibrary.privateKey = crypto::X25519PrivateKey::generate();
    const std::string cannotOpen = "TransferError: 封筒が読めません（開けません。途中までしか届いて"
                                   "いないか、別の鍵で封をしたものです）";
    // The sealer and the card it seals for are listed apart from the opener and the sender it
    // expects, so each of the four keys can be old or new independently. The members are
    // references, so the identities must outlive the table.
    struct Case {
        const char* name;
        const Identity& sealer;
        const Identity& sealedFor;
        const Identity& opener;
        const Identity& expectedSender;
        bool opens;
    };
    const Case cases[] = {
        {"new recorder key, new card", newRecorder, pair.library, pair.library, newRecorder, true},
        {"new recorder key, old card", newRecorder, pair.library, pair.library, pair.recorder,
         false},
        {"old recorder key, new card", pair.recorder, pair.library, pair.library, newRecorder,
         false},
        {"new library key, opened with it", pair.recorder, newLibrary, newLibrary, pair.recorder,
         true},
        {"new library key, opened with the old", pair.recorder, newLibrary, pair.library,
         pair.recorder, false},
        {"old library card, opened with the new key", pair.recorder, pair.library, newLibrary,
         pair.recorder, false},
    };
    for (int round = 0; round < 2; ++round)  // the second time, with what the first kept
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (round == 0 ? "" : ", again"));
            // An envelope opens when the opener's key is the one it was sealed for and the
            // expected sender's card matches the sealing key. In each failing case just one of the
            // two differs while the ids agree, so the failure comes from decryption and has that
            // message.
            const Bytes e = Envelope::seal(audio, chunkMeta(), c.sealer, c.sealedFor.card());
            if (c.opens)
                EXPECT_EQ(Envelope::open(e, c.opener, c.expectedSender.card()).payload, audio);
            else
                EXPECT_EQ(
                    description([&] { Envelope::open(e, c.opener, c.expectedSender.card()); }),
                    cannotOpen);
        }
    // The envelope from before the change still opens with the old keys.
    EXPECT_EQ(Envelope::open(before, pair.library, pair.recorder.card()).payload, audio);
}

TEST(EnvelopeTests, ThreadsSealAndOpenAtOnceWithTheKeptSecrets) {
    // Every thread seals and opens between the same identities, which share their kept
    // agreements; some also between other keys, so that the kept secrets change meanwhile.
    Pair pair;
    // The cards are copied out once and then only read by the threads. The identities themselves
    // are shared by reference on purpose.
    const Card libraryCard = pair.library.card();
    const Card recorderCard = pair.recorder.card();
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(testing::failuresReported([&, t] {
            // Each thread makes its own stranger, so different threads bring different keys into
            // what is kept.
            const Identity stranger = Identity::make("other");
            for (int i = 0; i < 20; ++i) {
                const Bytes audio = crypto::randomBytes(100 + static_cast<std::size_t>(i));
                // In threads 1 and 3 the stranger seals when i is 0, 3, 6 and so on up to 18,
                // seven times each. That makes 14 of the 80 envelopes, mixed in with those of the
                // recorder.
                const bool strangerSeals = t % 2 == 1 && i % 3 == 0;
                const Identity& sealer = strangerSeals ? stranger : pair.recorder;
                const Card sealerCard = strangerSeals ? stranger.card() : recorderCard;
                const Bytes e = Envelope::seal(audio, chunkMeta(), sealer, libraryCard);
                // Results are counted rather than compared here: a payload that comes back wrong
                // leaves the total below 80. The counter is atomic because all four threads add to
                // it.
                if (Envelope::open(e, pair.library, sealerCard).payload == audio)
                    ++opened;
            }
        }));
    // The threads use locals of this test by reference, so they must be joined before those go
    // away and before the total is read.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(opened, 80);
}

TEST(EnvelopeTests, AnEnvelopeSealedByAnEarlierBuildStillOpens) {
    // Sealed once from fixed keys and kept as it was written: the format and the key schedule
    // must keep opening it, the first time and with the agreement kept.
    auto identity = [](const char* id, const char* name, std::uint8_t first) {
        // The key is 32 consecutive byte values from the given start: 0x10 to 0x2F for the
        // recorder and 0xA0 to 0xBF for the library. Ids, keys and the envelope belong together,
        // and changing one alone makes the test fail.
        Bytes raw(32);
        for (std::size_t i = 0; i < raw.size(); ++i)
            raw[i] = static_cast<std::uint8_t>(first + i);
        return Identity{id, name, Date(1765770000), crypto::X25519PrivateKey::fromRaw(raw)};
    };
    const Identity recorder = identity("00112233445566aa", "Recorder", 0x10);
    const Identity library = identity("8899aabbccddeeff", "Library", 0xA0);
    const Bytes envelope = testing::hex(
        "514d453100397b2266726f6d223a2230303131323233333434353536366161222c22746f223a223838393961"
        "6162626363646465656666222c2276223a317d0020b364d669085644a54016b01c39b95f2908482245da40a3"
        "c7c10a2e79d1391e2029fc6fd4b275cbc1299ae15bc89719b0bded9060f4d1aa0dbc4f85b37a3a7e4d254af4"
        "976cee2422ad52b6c3688e0c72465167f4e16261b6bd5135e6644f91b001b35375c4e2a11e081183c539e0e8"
        "ec5aebefdd06d90e24a0c05a126d330d892d7a6a04bdf20bbc418b45055e929e2d5e62e4e0264b84fa47df69"
        "c07b7988946af90257180e94a6dd5a1d577b3028317cf107eccbf9a8c39380b3be6b598f7db1ae0745d168f1"
        "4ea13fb049cb661909c3a67d09b0a1f52521b87c2886e181b9e348cb514b3e5658336f41756e32082af7d5d8"
        "2cbb221ffb6f8b9f5074022fb5c5fc0d06b8a4438d79aa0a19b716815377f88f89467fed0d32a448d7fecf23"
        "10d8a9bfac239a067bb80fcb1e5060122fadb6beb6ca38f8ea76b42cf9bfd0e85cbf5e4e61a92eb20ba998d2"
        "c4f4ff8bc731f33fa0fdbfb8e0ad4daeffa334d95b4dd62ef5ce933ec039aba55d683fdcf1104b556bfa1c50"
        "fdd4c8c16739e7aa9785bda6875f848750de72528d55d39cc84fc9691324be65a0b7575fbbfa73f806cff87b"
        "ed4148e806b064d016e026d3e529128ff8b2b79324f91693690db43df47abbf23b6b567fab52a76a8d27802c"
        "8be7ef3bfa24e46d1d5f994ea98630100fb1c4c7d22f");
    // The stored envelope holds the chunk's metadata without a peak and a payload of 300 bytes,
    // each the low byte of seven times its index. Index 37 gives 259, stored as 3. A change to
    // chunkMeta would break this test, because the sealed bytes can't follow it.
    EnvelopeMeta meta = chunkMeta();
    meta.peak.reset();
    Bytes payload(300);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto opened = Envelope::open(envelope, library, recorder.card());
        EXPECT_EQ(opened.meta, meta);
        EXPECT_EQ(opened.payload, payload);
        // The buffer starts shorter than the payload and full of ones. It must end up with exactly
        // the 300 payload bytes, neither appended to the old contents nor cut to the old size.
        Bytes into(10, 1);
        EXPECT_EQ(Envelope::open(envelope, library, recorder.card(), into), meta);
        EXPECT_EQ(into, payload);
    }
}

TEST(EnvelopeTests, BuffersOfTheCallerAreWrittenOverAndLeftEmptyOnFailure) {
    const Pair pair;
    const Bytes payload = crypto::randomBytes(70'000);
    // A buffer larger than the envelope, one smaller, and an empty one, each full of old bytes.
    for (const std::size_t held : {std::size_t{200'000}, std::size_t{1'000}, std::size_t{0}}) {
        SCOPED_TRACE(held);
        Bytes sealed(held, 0xAB);
        Envelope::seal(payload, chunkMeta(), pair.recorder, pair.library.card(), sealed);
        const auto opened = Envelope::open(sealed, pair.library, pair.recorder.card());
        EXPECT_EQ(opened.payload, payload);
        EXPECT_EQ(opened.meta, chunkMeta());

        Bytes into(held, 0xCD);
        EXPECT_EQ(Envelope::open(sealed, pair.library, pair.recorder.card(), into), chunkMeta());
        EXPECT_EQ(into, payload);

        // A damaged envelope leaves no plaintext behind, whatever the buffer held.
        Bytes damaged = sealed;
        // The tag takes the last 16 bytes, so 20 from the end is the fourth byte from the end of
        // the encrypted payload. The damage shows up in authentication, after the clear part has
        // been read and accepted.
        damaged[damaged.size() - 20] ^= 1;
        Bytes kept(held, 0xEF);
        EXPECT_THROW(Envelope::open(damaged, pair.library, pair.recorder.card(), kept),
                     TransferError);
        EXPECT_TRUE(kept.empty());
    }
    // A card that is no key: the buffer is left empty too.
    Card bad = pair.library.card();
    // The id stays valid and only the key text is unreadable, so sealing fails on the card. The
    // 100 old bytes in the buffer must be gone all the same, so that a caller can't mistake them
    // for an envelope.
    bad.publicKey = "not base64!";
    Bytes out(100, 1);
    EXPECT_THROW(Envelope::seal(payload, chunkMeta(), pair.recorder, bad, out), TransferError);
    EXPECT_TRUE(out.empty());
}

// A buffer kept from one open to the next holds the earlier plaintext in its storage even where
// its size no longer reaches. A failed open wipes all of it, not only what the failed open wrote.
TEST(EnvelopeTests, AFailedOpenIntoAKeptBufferWipesItsWholeStorage) {
    const Pair pair;
    const Identity otherLibrary = Identity::make("Other library");
    // 0x5A marks the earlier plaintext, while the later payloads use 0x33. Counting 0x5A
    // afterwards therefore finds leftovers of the earlier open and not those of the failed one.
    const Bytes earlier = Bytes(1'000, 0x5A);
    const Bytes sealed = Envelope::seal(earlier, chunkMeta(), pair.recorder, pair.library.card());
    auto damagedTag = [&](std::size_t payloadSize) {
        Bytes e = Envelope::seal(Bytes(payloadSize, 0x33), chunkMeta(), pair.recorder,
                                 pair.library.card());
        // Flips a bit in the last byte, which belongs to the tag. This works for an empty payload
        // too, where there is no payload byte to damage.
        quillmere::testing::lastItem(e) ^= 1;
        return e;
    };
    struct Case {
        const char* name;
        Bytes envelope;
    };
    // The cases fail at different depths: at the tag, at the recipient's id, and at a length check
    // before any decryption. Taking 30 bytes off the end removes the tag and 14 payload bytes;
    // keeping 20 bytes ends inside the JSON header. The wipe has to happen on each of these ways
    // out.
    const Case cases[] = {
        {"a damaged tag over 10 bytes", damagedTag(10)},
        {"a damaged tag over an empty payload", damagedTag(0)},
        {"a damaged tag over as many bytes", damagedTag(1'000)},
        {"addressed to another library",
         Envelope::seal(Bytes(10, 0x33), chunkMeta(), pair.recorder, otherLibrary.card())},
        {"cut inside the ciphertext", Bytes(sealed.begin(), sealed.end() - 30)},
        {"cut inside the clear part", Bytes(sealed.begin(), sealed.begin() + 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with a fresh buffer filled by a successful open, so that what one case
        // wiped can't hide a failure in the next.
        Bytes kept;
        ASSERT_EQ(Envelope::open(sealed, pair.library, pair.recorder.card(), kept), chunkMeta());
        ASSERT_EQ(kept, earlier);
        // Taken while the buffer is full, because its size is zero after the failure. The capacity
        // also covers bytes beyond the payload that the successful open may have used.
        const std::uint8_t* storage = kept.data();
        const std::size_t capacity = kept.capacity();
        EXPECT_THROW(Envelope::open(c.envelope, pair.library, pair.recorder.card(), kept),
                     TransferError);
        EXPECT_TRUE(kept.empty());
        // The storage stays the vector's own (no open here grows it), so its bytes can be read
        // through the pointer taken before.
        ASSERT_EQ(kept.data(), storage);
        ASSERT_EQ(kept.capacity(), capacity);
        // Counts over the whole capacity, not the size. If only the ten bytes of a short failed
        // payload were wiped, most of the earlier thousand would still be found here.
        const std::size_t left =
            static_cast<std::size_t>(std::count(storage, storage + capacity, std::uint8_t{0x5A}));
        EXPECT_EQ(left, 0u) << "bytes of the earlier plaintext still stored";
    }
}

TEST(EnvelopeTests, LayoutHasFixedOffsets) {
    Pair pair;
    for (const std::string& payload : {std::string(), std::string("0123456789")}) {
        SCOPED_TRACE(payload.size());
        const EnvelopeMeta meta = chunkMeta();
        const std::string metaJSON = JSONEncoder::compact().encode(meta);
        const Bytes e = Envelope::seal(viewOf(payload), meta, pair.recorder, pair.library.card());
        EXPECT_EQ(textOf(ByteView(e).first(4)), "QME1");
        // The header is 25 bytes of fixed JSON plus two ids of 16 characters, 57 in all. It starts
        // at 6 and ends at 63, where the key's length field begins.
        EXPECT_EQ(be16(e, 4), 57);
        EXPECT_EQ(textOf(ByteView(e).subspan(6, 57)), R"({"from":")" + pair.recorder.id +
                                                          R"(","to":")" + pair.library.id +
                                                          R"(","v":1})");
        EXPECT_EQ(be16(e, 63), 32);
        // 97 is where the ciphertext starts: 4 for the magic, 2 and 57 for the header, 2 and 32
        // for the key. Then come the four-byte metadata length, the metadata, the payload and the
        // 16-byte tag. With 144 bytes of metadata, an empty payload gives 261 and ten bytes give
        // 271.
        EXPECT_EQ(e.size(), 97 + 4 + metaJSON.size() + payload.size() + 16);
        // The clear part carries no metadata or payload in the clear.
        EXPECT_EQ(textOf(e).find("chunk-42"), std::string::npos);
    }
    // The keys come in alphabetical order without spaces, whole durations keep their decimal, and
    // the date is in UTC to the second. The absent offset is left out instead of written as null.
    EXPECT_EQ(JSONEncoder::compact().encode(chunkMeta()),
              R"({"device":"Studio Mac","duration":120.0,"ext":"m4a","kind":"chunk",)"
              R"("name":"chunk-42.m4a","peak":0.5,"seq":42,"startedAt":"2025-12-15T03:40:00Z"})");
}

Bytes fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void putFile(const std::filesystem::path& file, ByteView bytes) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A file sealed piece by piece is the envelope `seal` makes of its bytes: the same clear part
// and length, opened by the recipient as any other, with the digest of the bytes written.
TEST(EnvelopeTests, AFileSealedPieceByPieceIsTheEnvelopeSealMakes) {
    Pair pair;
    TempDir dir;
    EnvelopeMeta meta = chunkMeta();
    meta.kind = EnvelopeMeta::Kind::audio;
    // Around the first piece (which brings the cipher to a whole block pair) and the later ones.
    const std::size_t piece = 256 * 1024;
    // The sizes cover no data, less than one piece, both sides of a piece boundary, and four full
    // pieces with a rest of 77 bytes, which is 1,048,653 in all.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{50}, piece - 1,
                                   piece, piece + 1, 4 * piece + 77}) {
        SCOPED_TRACE(size);
        Bytes audio(size);
        // i * 31 alone repeats every 256 bytes, so all full pieces would be identical. Adding i /
        // 1000 breaks that: the first piece starts with 0 and the second, at 262,144, with 6.
        // Pieces swapped or repeated therefore show in the comparison.
        for (std::size_t i = 0; i < size; ++i)
            audio[i] = static_cast<std::uint8_t>(i * 31 + i / 1000);
        const auto source = dir / ("audio-" + std::to_string(size));
        putFile(source, audio);
        const auto out = dir / ("sealed-" + std::to_string(size));
        const auto sealed =
            Envelope::sealFile(source, meta, pair.library, pair.recorder.card(), out);
        const Bytes written = fileBytes(out);
        // Sealed again from memory with the same inputs. The two can't be equal as a whole,
        // because each has its own ephemeral key, so the length and the first 65 bytes are
        // compared and the rest is checked by opening.
        const Bytes inMemory = Envelope::seal(audio, meta, pair.library, pair.recorder.card());
        EXPECT_EQ(sealed.size, written.size());
        EXPECT_EQ(written.size(), inMemory.size());
        EXPECT_EQ(sealed.digest, crypto::sha256(written));
        // Up to the ephemeral key, which is fresh for every envelope.
        EXPECT_TRUE(std::equal(inMemory.begin(), inMemory.begin() + 65, written.begin()));
        const auto opened = Envelope::open(written, pair.recorder, pair.library.card());
        EXPECT_EQ(opened.meta, meta);
        EXPECT_TRUE(opened.payload == audio);
        EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST(EnvelopeTests, SealingAFileFailsWithoutLeavingOrTakingOverAFile) {
    Pair pair;
    TempDir dir;
    const auto source = dir / "audio";
    putFile(source, viewOf(std::string("sound")));
    const Card card = pair.recorder.card();
    // Something already there is neither written over nor removed.
    const auto taken = dir / "taken";
    putFile(taken, viewOf(std::string("canary")));
    // The source is readable and the card is good, so the existing output is the only reason to
    // fail. Its contents are read back afterwards to show that it was neither truncated nor
    // deleted.
    EXPECT_THROW(Envelope::sealFile(source, chunkMeta(), pair.library, card, taken),
                 std::system_error);
    EXPECT_EQ(fileBytes(taken), bytesOf("canary"));
    // An audio file that is missing or no file at all leaves nothing behind.
    std::filesystem::create_directories(dir / "folder");
    for (const auto& missing : {dir / "missing", dir / "folder"}) {
        SCOPED_TRACE(missing.string());
        const auto out = dir / "out";
        // The output path is free in both rounds. The check that nothing exists there after the
        // first failure also leaves it free for the second.
        EXPECT_THROW(Envelope::sealFile(missing, chunkMeta(), pair.library, card, out),
                     std::system_error);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(EnvelopeTests, OpeningFailuresComeInTheirOrder) {
    Pair pair;
    const Identity otherLibrary = Identity::make("Other library");
    const Identity otherRecorder = Identity::make("Other recorder");
    const Bytes good =
        Envelope::seal(viewOf("payload"), chunkMeta(), pair.recorder, pair.library.card());
    // The real header is cut out at its fixed offsets, so that crafted envelopes pass the version,
    // recipient and sender checks and fail only where a case intends.
    const std::string header = textOf(ByteView(good).subspan(6, 57));
    const std::string shortText = "TransferError: 封筒が読めません（短すぎます）";
    const std::string cannotOpen = "TransferError: 封筒が読めません（開けません。途中までしか届いて"
                                   "いないか、別の鍵で封をしたものです）";

    // The header rewritten with a new length field, the rest of the envelope kept.
    auto withHeader = [&](const std::string& h) {
        Bytes e = bytesOf("QME1");
        e.push_back(static_cast<std::uint8_t>(h.size() >> 8));
        e.push_back(static_cast<std::uint8_t>(h.size()));
        e.insert(e.end(), h.begin(), h.end());
        // Offset 63 is the key's length field, so the key and the ciphertext follow the new header
        // unchanged. The ciphertext is still bound to the old header, and a different one is
        // refused at decryption at the latest.
        e.insert(e.end(), good.begin() + 63, good.end());
        return e;
    };
    Bytes damaged = good;
    damaged[good.size() - 20] ^= 1;
    Bytes shortKey = withHeader(header);
    // Index 64 is the low byte of the key's length field, which turns 32 into 31. No byte is
    // removed, so the envelope isn't too short and the key itself is what gets refused.
    shortKey[6 + 57 + 1] = 31;
    Card badKeyCard = pair.recorder.card();
    badKeyCard.publicKey = "***";
    // Version and both ids are wrong at once. Expecting the version's message shows that the
    // version is checked before the addresses.
    const std::string v2 =
        R"({"from":")" + otherRecorder.id + R"(","to":")" + otherLibrary.id + R"(","v":2})";
    // One space after the comma makes the header 58 bytes long. It parses to the same route, so
    // only the authenticated data can tell it from the original.
    const std::string spaced =
        R"({"from":")" + pair.recorder.id + R"(", "to":")" + pair.library.id + R"(","v":1})";

    struct Case {
        const char* name;
        Bytes envelope;
        Card sender;
        std::string expected;
    };
    const Card recorderCard = pair.recorder.card();
    // Several cases carry two faults, and the expected text says which is reported first: version,
    // recipient, sender's id, the card's key, then decryption. The crafted cases at the end
    // decrypt properly and fail on their contents. There, 0, 0, 1, 0 announces 256 bytes of
    // metadata where two follow, and that counts as too short.
    const Case cases[] = {
        {"empty", {}, recorderCard, shortText},
        {"three bytes", bytesOf("QME"), recorderCard, shortText},
        {"foreign magic", bytesOf("QMX1...."), recorderCard,
         "TransferError: 封筒が読めません（Quillmere の封筒ではありません）"},
        {"header not JSON", withHeader("{not json"), recorderCard, "JSONError"},
        {"header without to", withHeader(R"({"from":"a","v":1})"), recorderCard, "JSONError"},
        {"version 2, before addressing", withHeader(v2), recorderCard,
         "TransferError: 封筒が読めません（新しい版の封筒です。Quillmere を更新してください）"},
        {"for another library, before the sender",
         Envelope::seal({}, chunkMeta(), otherRecorder, otherLibrary.card()), recorderCard,
         "TransferError: この機器宛ての封筒ではありません"},
        {"from another recorder",
         Envelope::seal({}, chunkMeta(), otherRecorder, pair.library.card()), recorderCard,
         "TransferError: 登録されていない送り手です: " + otherRecorder.id},
        {"from another recorder, before the card's key",
         Envelope::seal({}, chunkMeta(), otherRecorder, pair.library.card()), badKeyCard,
         "TransferError: 登録されていない送り手です: " + otherRecorder.id},
        {"card's key before decryption", damaged, badKeyCard,
         "TransferError: 名刺の公開鍵が読めません: " + pair.recorder.id},
        {"sender card key not Base64", good, badKeyCard,
         "TransferError: 名刺の公開鍵が読めません: " + pair.recorder.id},
        {"encapsulated key of 31 bytes", shortKey, recorderCard, "CryptoError"},
        {"damaged ciphertext", damaged, recorderCard, cannotOpen},
        {"header bytes changed, route equal", withHeader(spaced), recorderCard, cannotOpen},
        {"sealed by the expected id with another key",
         [&] {
             // This identity takes the recorder's id but keeps its own key. The sender check
             // compares ids and passes, so the mismatch comes out only when decrypting with the
             // key from the recorder's card.
             Identity impostor = Identity::make("x");
             impostor.id = pair.recorder.id;
             return Envelope::seal({}, chunkMeta(), impostor, pair.library.card());
         }(),
         recorderCard, cannotOpen},
        {"meta kind outside the five",
         craft(header,
               plaintextOf(R"({"device":"","ext":"","kind":"video","name":"","seq":0})", ""),
               pair.recorder, pair.library.card()),
         recorderCard, "JSONError"},
        {"meta without seq",
         craft(header, plaintextOf(R"({"device":"","ext":"","kind":"file","name":""})", ""),
               pair.recorder, pair.library.card()),
         recorderCard, "JSONError"},
        {"meta length beyond the plaintext",
         craft(header, Bytes{0, 0, 1, 0, '{', '}'}, pair.recorder, pair.library.card()),
         recorderCard, shortText},
        {"plaintext under four bytes",
         craft(header, Bytes{0, 0}, pair.recorder, pair.library.card()), recorderCard, shortText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(description([&] { Envelope::open(c.envelope, pair.library, c.sender); }),
                  c.expected);
    }

    // Cut anywhere inside the clear part: too short; inside the ciphertext: cannot open.
    for (std::size_t cut = 4; cut < good.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes part(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(description([&] { Envelope::open(part, pair.library, recorderCard); }),
                  cut < 97 ? shortText : cannotOpen);
    }

    // The crafted path itself opens when everything is right.
    const auto crafted =
        Envelope::open(craft(header, plaintextOf(JSONEncoder::compact().encode(chunkMeta()), "abc"),
                             pair.recorder, pair.library.card()),
                       pair.library, recorderCard);
    EXPECT_EQ(crafted.meta, chunkMeta());
    EXPECT_EQ(crafted.payload, bytesOf("abc"));
}

TEST(EnvelopeTests, RouteReadsTheClearPartOnly) {
    Pair pair;
    Bytes e = Envelope::seal(viewOf("x"), chunkMeta(), pair.recorder, pair.library.card());
    // The last byte is changed and three more are cut off, so the envelope can no longer be
    // opened. The route is still returned in full, which means it says nothing about whether the
    // contents are intact.
    quillmere::testing::lastItem(e) ^= 0xFF;
    e.resize(e.size() - 3);
    EXPECT_EQ(Envelope::route(e), (Envelope::Route{1, pair.recorder.id, pair.library.id}));
    // After the magic there is at most one of the two length bytes, so the header's size can't be
    // read.
    EXPECT_THROW(Envelope::route(bytesOf("QME1\x00")), TransferError);
}

TEST(EnvelopeTests, SealingRefusesWhatDoesNotFitAndBadCards) {
    Pair pair;
    Card huge = pair.library.card();
    // The id alone is longer than the 65,535 bytes that the two-byte length field can express.
    // Sealing must refuse it, since a cut-off length would describe a different header.
    huge.id = std::string(70000, 'a');
    EXPECT_EQ(description([&] { Envelope::seal({}, chunkMeta(), pair.recorder, huge); }),
              "TransferError: 封筒が読めません（宛名が 65,535 バイトに収まりません）");
    Card notBase64 = pair.library.card();
    notBase64.publicKey = "@@@";
    EXPECT_EQ(description([&] { Envelope::seal({}, chunkMeta(), pair.recorder, notBase64); }),
              "TransferError: 名刺の公開鍵が読めません: " + pair.library.id);
    Card shortKey = pair.library.card();
    // Valid Base64, but one byte short of a key. It gets past the decoding that stops the card
    // above and fails as a key, hence the other error type.
    shortKey.publicKey = base64::encode(Bytes(31, 1));
    EXPECT_EQ(description([&] { Envelope::seal({}, chunkMeta(), pair.recorder, shortKey); }),
              "CryptoError");
    // A route header just inside its field still seals and opens.
    Identity longID = pair.recorder;
    // The 41 bytes are 25 of fixed JSON and the 16-character id of the library, which is the
    // sender here. The header then fills the field exactly, and one more character would be
    // refused.
    longID.id = std::string(65535 - 41, 'b');  // 41 bytes of JSON around the ids
    Card longCard = longID.card();
    const Bytes e = Envelope::seal({}, chunkMeta(), pair.library, longCard);
    EXPECT_EQ(be16(e, 4), 65535);
    // The opener carries the long id and the recorder's original key, so both the address and the
    // decryption match.
    EXPECT_EQ(Envelope::open(e, longID, pair.library.card()).meta, chunkMeta());
}

TEST(EnvelopeTests, MetadataJSONReadsOptionalFieldsAsAbsent) {
    const EnvelopeMeta meta = JSONDecoder::decode<EnvelopeMeta>(std::string_view(
        R"({"kind":"command","device":"","seq":0,"name":"command","ext":"json"})"));
    EXPECT_EQ(meta.kind, EnvelopeMeta::Kind::command);
    // Tests presence, not value: a peak of 0.0 that was really there would count as true and fail
    // this.
    EXPECT_FALSE(meta.startedAt || meta.duration || meta.peak || meta.offset);
    EXPECT_EQ(JSONEncoder::compact().encode(meta),
              R"({"device":"","ext":"json","kind":"command","name":"command","seq":0})");
    for (const char* key : {"kind", "device", "seq", "name", "ext"}) {
        SCOPED_TRACE(key);
        // Starts from complete metadata each time and removes a single key, so the exception can
        // be put down to that key. These five have no default, unlike the optional fields above.
        Json j = chunkMeta();
        j.erase(key);
        EXPECT_THROW((void)j.get<EnvelopeMeta>(), JSONError);
    }
    // Compares the whole set, so adding or removing an extension needs a change here too.
    EXPECT_EQ(EnvelopeMeta::sendAsIs(), (std::set<std::string>{"m4a", "mp3", "flac"}));
}

}  // namespace
}  // namespace quillmere
