/*
 * Exercises a queue on disk in which an item is a pair of files, JSON metadata and audio, sharing
 * a base name in the outbox folder. Chunks are numbered from the chunk_seq file and other files
 * get a millisecond stamp; items() lists the readable pairs in upload order, and flush() seals,
 * uploads and deletes them. The first fixture needs just a temporary folder, while the second adds
 * a fake library on loopback whose intercept stages faults during a flush. Tests write chunk_seq
 * themselves to steer the next number. Opening an outbox deletes half pairs, so it matters whether
 * files are laid out before or after it.
 */
#include "QuillmereSender/ChunkOutbox.hpp"

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "FakeLibrary.hpp"
#include "QuillmereCore/Records/ChunkFacts.hpp"
#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestThreads.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibrary;
using testing::LoopbackServer;
using testing::ScopedEnv;
using testing::TempDir;

// Replaces whatever the file held. The stream closes on return, so a read that follows sees the
// full text.
void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// A missing file reads as an empty string, so a comparison with expected text fails the test
// instead of throwing.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ChunkOutboxTests : public ::testing::Test {
protected:
    TempDir root{"quillmere-outbox"};

    /// A chunk file as capture leaves it in the recording folder.
    fs::path chunkFile(const std::string& content = "aac", const std::string& ext = "m4a") {
        fs::create_directories(root / "recording");
        // The running number gives the chunks of one test different names, so a call does not
        // overwrite the source file of an earlier one.
        const fs::path file = root / "recording" / ("chunk-" + std::to_string(++made) + "." + ext);
        writeText(file, content);
        return file;
    }

    EnvelopeMeta fileMeta(std::string ext = "mp3") {
        EnvelopeMeta meta;
        meta.device = "会議室";
        meta.startedAt = Date(1'800'000'000);
        meta.name = "打ち合わせ." + ext;
        // Moved from last, because the name above still needs the text.
        meta.ext = std::move(ext);
        return meta;
    }

    // Returns seq for whatever is queued, in the order of items() and without filtering by kind; a
    // queued file would show up as 0.
    std::vector<std::int64_t> chunkSeqs(const ChunkOutbox& outbox) {
        std::vector<std::int64_t> seqs;
        for (const auto& item : outbox.items())
            seqs.push_back(item.meta.seq);
        return seqs;
    }

    int made = 0;
};

// The counter file holds the next free number: this chunk takes 26 and leaves 27 behind. The same
// number then appears in two forms, as ten decimal digits in the queue's file names and as hex at
// the end of the upload name, where 26 is 1a.
TEST_F(ChunkOutboxTests, ChunkTakesTheCounterAndItsUploadNameCarriesTheNumberInHex) {
    writeText(root / "chunk_seq", "26");
    ChunkOutbox outbox(root.path());
    const auto meta = outbox.enqueue(chunkFile(), Date(1'800'000'000), 120, 0.25, "");
    EXPECT_EQ(meta.seq, 26);
    EXPECT_EQ(readText(root / "chunk_seq"), "27");
    ASSERT_EQ(outbox.items().size(), 1u);
    const auto item = outbox.items().at(0);
    EXPECT_EQ(item.metaFile, root / "outbox" / "0000000026.json");
    EXPECT_EQ(item.audio, root / "outbox" / "0000000026.m4a");
    EXPECT_EQ(ChunkOutbox::envelopeName(item), "c0000000-0000-4000-8000-00000000001a");
    EXPECT_EQ(item.meta, meta);
}

// The number is the larger of the counter and one more than the highest queued chunk. With 5 and 6
// queued, a counter that is 3, negative, unreadable or absent gives 7, while 12 with white space
// around it is still read and wins. With nothing queued, an unusable counter starts again at 0.
TEST_F(ChunkOutboxTests, AnUnusableCounterNeverReusesTheNumberOfAQueuedChunk) {
    struct Case {
        std::optional<std::string> counter;  // absent: the file is deleted
        bool withQueued;
        std::int64_t expected;
    };
    const Case cases[] = {
        {std::nullopt, true, 7}, {std::nullopt, false, 0}, {"-4", false, 0},
        {"-4", true, 7},         {"abc", false, 0},        {"abc", true, 7},
        {"", true, 7},           {" 12\n", true, 12},      {"3", true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter.value_or("(deleted)") + (c.withQueued ? " with 5, 6 queued" : ""));
        // A folder of its own for the case, so that chunks queued by an earlier case cannot raise
        // the number.
        TempDir dir{"quillmere-outbox-case"};
        ChunkOutbox outbox(dir.path());
        if (c.withQueued) {
            // Setting 5 once is enough: the first enqueue leaves 6 for the second.
            writeText(dir / "chunk_seq", "5");
            outbox.enqueue(chunkFile(), Date(1'800'000'000), 1, std::nullopt, "");
            outbox.enqueue(chunkFile(), Date(1'800'000'120), 1, std::nullopt, "");
        }
        // The counter is spoilt after the queueing, which would otherwise write it anew.
        if (c.counter)
            writeText(dir / "chunk_seq", *c.counter);
        else
            fs::remove(dir / "chunk_seq");
        EXPECT_EQ(outbox.enqueue(chunkFile(), Date(1'800'000'240), 1, std::nullopt, "").seq,
                  c.expected);
    }
}

TEST_F(ChunkOutboxTests, ChunkMetadataKeepsWholeSecondsAndTheLocalNameOfItsStart) {
    for (const char* zone : {"UTC", "Asia/Tokyo", "America/New_York"}) {
        SCOPED_TRACE(zone);
        // The zone has to be set before the start is built, because 9:00 is meant as local time.
        // The three zones give three different instants but one name, 20261215_090000.
        ScopedEnv tz("TZ", zone);
        TempDir dir{"quillmere-outbox-zone"};
        ChunkOutbox outbox(dir.path());
        // The extra 0.7 s must survive in the returned metadata but is floored away in the stored
        // JSON.
        const Date start = LocalZone::date(2026, 12, 15, 9, 0, 0)->adding(0.7);
        // The source's extension is in upper case; both the name and ext must come back in lower
        // case.
        const auto meta = outbox.enqueue(chunkFile("aac", "M4A"), start, 119.5, std::nullopt, "");
        EXPECT_EQ(meta.name, "20261215_090000.m4a");
        EXPECT_EQ(meta.ext, "m4a");
        EXPECT_EQ(meta.startedAt, start);  // the caller gets the full precision back
        const auto json = readText(dir / "outbox" / "0000000000.json");
        const auto stored = JSONDecoder::decode<EnvelopeMeta>(std::string_view(json));
        EXPECT_EQ(stored.startedAt, Date(std::floor(start.secondsSince1970)));
        EXPECT_EQ(json.find(' '), std::string::npos);
        EXPECT_EQ(json.find("peak"), std::string::npos);  // absent fields are left out
        EXPECT_EQ(json.find("offset"), std::string::npos);
    }
}

TEST_F(ChunkOutboxTests, FailedEnqueueLeavesTheChunkWhereItWasAndRewindsTheCounter) {
    // Opened before the blocking folder is made, because opening deletes audio entries that have
    // no metadata, lone folders included.
    ChunkOutbox outbox(root.path());
    writeText(root / "chunk_seq", "4");
    // The audio's place is taken by a folder with something in it: the move fails.
    fs::create_directories(root / "outbox" / "0000000004.m4a" / "x");
    const auto file = chunkFile();
    // Number 4 has to come free again: no metadata stays under it, the counter still reads 4 and
    // the source is in place, so the same chunk can be queued later.
    EXPECT_ANY_THROW(outbox.enqueue(file, Date(1'800'000'000), 1, std::nullopt, ""));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(root / "outbox" / "0000000004.json"));
    EXPECT_EQ(readText(root / "chunk_seq"), "4");
    EXPECT_TRUE(outbox.items().empty());
}

TEST_F(ChunkOutboxTests, ChunkWithoutAPlainExtensionIsRefusedBeforeAnythingIsWritten) {
    ChunkOutbox outbox(root.path());
    writeText(root / "chunk_seq", "9");
    fs::create_directories(root / "recording");
    const auto file = root / "recording" / "noext";
    writeText(file, "aac");
    EXPECT_THROW(outbox.enqueue(file, Date(1'800'000'000), 1, std::nullopt, ""), QuillmereError);
    EXPECT_EQ(readText(root / "chunk_seq"), "9");
    // is_empty throws for a folder that does not exist, so this line also relies on the
    // constructor having made the outbox.
    EXPECT_TRUE(fs::is_empty(root / "outbox"));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(ChunkOutboxTests, ChunkWithFactsThatCannotBeTrueIsRefusedBeforeAnythingIsWritten) {
    ChunkOutbox outbox(root.path());
    writeText(root / "chunk_seq", "9");
    struct Case {
        double start, duration;
        std::optional<double> peak;
    };
    // The first case has a bad value in all three places. The others have one each beside
    // plausible values: a start before 1970, a duration of 1e308 seconds and a peak above 1.
    const Case cases[] = {{-0.005, -0.001, 2.0}, {-3600, 120, 0.5}, {1'800'000'000, 1e308, 0.5},
                          {1'800'000'000, 120, 1.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const auto file = chunkFile();
        // Caught by hand because the error code matters as well as the type. An exception of
        // another type escapes and fails the test.
        try {
            outbox.enqueue(file, Date(c.start), c.duration, c.peak, "");
            ADD_FAILURE() << "queued";
        } catch (const QuillmereError& error) {
            EXPECT_EQ(error.code(), ChunkFacts::implausibleCode);
        }
        EXPECT_TRUE(fs::exists(file));
    }
    // Checked after the loop, so that four refusals in a row are shown to leave the counter alone.
    EXPECT_EQ(readText(root / "chunk_seq"), "9");
    EXPECT_TRUE(outbox.items().empty());
}

TEST_F(ChunkOutboxTests, FilesQueuedInOneMillisecondGetDistinctStampsAndKeepTheirOrder) {
    ChunkOutbox outbox(root.path());
    // The pinned clock makes all three stamps start out as 1800000000000 ms. The queue has to step
    // past a stamp already taken, which gives the endings 001 and 002.
    outbox.clock = [] { return Date(1'800'000'000.0004); };
    const auto source = chunkFile("mp3 data", "mp3");
    for (int i = 0; i < 3; ++i)
        outbox.enqueueFile(source, fileMeta(), false);
    EXPECT_TRUE(fs::exists(source));  // copied, left alone
    const auto items = outbox.items();
    ASSERT_EQ(items.size(), 3u);
    std::vector<std::string> stamps;
    for (const auto& item : items) {
        const auto name = item.metaFile.filename().string();
        // Skips the five characters of the file- prefix and takes the 13 digits of the stamp.
        stamps.push_back(name.substr(5, 13));
        EXPECT_EQ(item.meta.kind, EnvelopeMeta::Kind::file);
        // Files stay out of the chunk numbering; the stamp in the name carries their order.
        EXPECT_EQ(item.meta.seq, 0);
        EXPECT_EQ(readText(item.audio), "mp3 data");
    }
    EXPECT_EQ(stamps,
              (std::vector<std::string>{"1800000000000", "1800000000001", "1800000000002"}));
}

// The upload name is derived from the metadata file's name alone, so these paths need not exist
// and a retry uses the same name. For a file, f is followed by the first seven hex digits of the
// suffix, in lower case and padded with zeros, and the stamp goes to the end in hex: 9f8e7d6c
// gives f9f8e7d6 and 255 gives ff. Unreadable parts count as zero, and a name without the file-
// prefix is treated as a chunk's, as junk shows.
TEST_F(ChunkOutboxTests, UploadNamesFollowTheMetadataFileName) {
    struct Case {
        const char* metaFile;
        const char* expected;
    };
    const Case cases[] = {
        {"file-0000000000255-9f8e7d6c.json", "f9f8e7d6-0000-4000-8000-0000000000ff"},
        {"file-0000000000255-AB.json", "fab00000-0000-4000-8000-0000000000ff"},
        {"file-x.json", "f0000000-0000-4000-8000-000000000000"},
        {"file--16--beef.json", "fbeef000-0000-4000-8000-000000000010"},
        {"0000000026.json", "c0000000-0000-4000-8000-00000000001a"},
        {"junk.json", "c0000000-0000-4000-8000-000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metaFile);
        ChunkOutbox::Item item;
        item.metaFile = fs::path("/q/outbox") / c.metaFile;
        EXPECT_EQ(ChunkOutbox::envelopeName(item), c.expected);
    }
}

TEST_F(ChunkOutboxTests, ChunksGoBeforeFilesAndChunksByNumber) {
    ChunkOutbox outbox(root.path());
    // Queued first but expected last: kind outranks the time of queueing.
    outbox.enqueueFile(chunkFile("f", "flac"), fileMeta("flac"), true);
    writeText(root / "chunk_seq", "10");
    outbox.enqueue(chunkFile(), Date(1'800'000'000), 1, std::nullopt, "");
    writeText(root / "chunk_seq", "2");  // rewound: still above nothing queued below 11
    outbox.enqueue(chunkFile(), Date(1'800'000'120), 1, std::nullopt, "");
    const auto items = outbox.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].meta.seq, 10);
    EXPECT_EQ(items[1].meta.seq, 11);
    EXPECT_EQ(items[2].meta.kind, EnvelopeMeta::Kind::file);
    EXPECT_EQ(outbox.count(), 3);
}

TEST_F(ChunkOutboxTests, OpeningRemovesHalfPairsOnlyAndKeepsHiddenEntries) {
    // The folder is filled before the outbox is opened, since the constructor does the cleaning.
    const fs::path dir = root / "outbox";
    fs::create_directories(dir / "0000000003.m4a");  // a lone folder
    writeText(dir / "0000000001.json", "{}");        // lone metadata
    writeText(dir / "0000000002.m4a", "a");          // lone audio
    writeText(dir / "0000000005.json", "not json");  // a pair with unreadable metadata
    writeText(dir / "0000000005.m4a", "a");
    writeText(dir / ".DS_Store", "x");
    writeText(dir / ".hidden.json", "x");
    ChunkOutbox outbox(root.path());
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".DS_Store", ".hidden.json", "0000000005.json",
                                           "0000000005.m4a"}));
    // The pair numbered 5 survives because both halves exist, yet it is not listed, so its audio
    // is kept without being uploaded.
    EXPECT_TRUE(outbox.items().empty());
}

TEST_F(ChunkOutboxTests, PairsWhoseExtensionDoesNotNameTheirAudioAreNeverListed) {
    const fs::path dir = root / "outbox";
    ChunkOutbox outbox(root.path());
    // A genuine pair is the starting point. The cases rewrite ext in its metadata while the audio
    // keeps its m4a name, and a mismatch must hide the pair from items() and bytes() without
    // deleting it.
    const auto meta = outbox.enqueueFile(chunkFile("w", "m4a"), fileMeta("m4a"), true);
    ASSERT_EQ(outbox.items().size(), 1u);
    const auto metaFile = outbox.items().at(0).metaFile;

    struct Case {
        std::string ext;
    };
    // Another extension than the audio's, and extensions that would lead out of the queue.
    const Case cases[] = {{"wav"}, {"../m4a"}, {"M4A"}, {"m4a/"}, {""}, {"abcdefghijk"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        auto changed = meta;
        changed.ext = c.ext;
        writeText(metaFile, JSONEncoder::compact().encode(changed));
        EXPECT_TRUE(outbox.items().empty());
        EXPECT_EQ(outbox.bytes(), 0);
        EXPECT_TRUE(fs::exists(metaFile));
    }
}

TEST_F(ChunkOutboxTests, EnqueueFileRefusesExtensionsThatCannotNameAQueuedFile) {
    ChunkOutbox outbox(root.path());
    // One source serves all the cases, which works because a refusal comes before the move; a
    // source taken by one case would be missing in the next.
    const auto source = chunkFile("x", "mp3");
    for (const char* ext : {"../../evil", "", "MP3", "a.b", "abcdefghijk"}) {
        SCOPED_TRACE(ext);
        EXPECT_THROW(outbox.enqueueFile(source, fileMeta(ext), true), QuillmereError);
        EXPECT_TRUE(fs::exists(source));
    }
    EXPECT_TRUE(fs::is_empty(root / "outbox"));
}

TEST_F(ChunkOutboxTests, BytesCountTheAudioFilesOnly) {
    ChunkOutbox outbox(root.path());
    // 5 bytes of chunk audio and 3 of the file make 8; the two JSON files add nothing.
    outbox.enqueue(chunkFile("12345"), Date(1'800'000'000), 1, std::nullopt, "");
    outbox.enqueueFile(chunkFile("123", "mp3"), fileMeta(), true);
    EXPECT_EQ(outbox.bytes(), 8);
}

/// A recorder paired and approved with a fake library.
class ChunkOutboxFlushTests : public ChunkOutboxTests {
protected:
    FakeLibrary library;
    Identity recorder = Identity::make("録音機");
    // Uses the same root as the inherited helpers, which is ready by now because base class
    // members are built first.
    ChunkOutbox outbox{root.path()};

    void SetUp() override { library.receiver.approve(recorder.card()); }

    // Builds a new client for each call, so flushes on several threads do not share one.
    BoxClient client() { return BoxClient(library.url(), recorder, library.card(), 5); }

    // Opens what arrived on the library's side. The result is sorted because the inbox is keyed by
    // file name, not by number.
    std::vector<std::int64_t> uploadedSeqs() {
        std::vector<std::int64_t> seqs;
        for (const auto& [name, opened] : library.inbox(recorder))
            seqs.push_back(opened.meta.seq);
        std::sort(seqs.begin(), seqs.end());
        return seqs;
    }
};

TEST_F(ChunkOutboxFlushTests, EmptyQueueSendsNothing) {
    // Equality with a default FlushResult also covers the absence of an error.
    EXPECT_EQ(outbox.flush(client(), recorder, library.card()), ChunkOutbox::FlushResult{});
    EXPECT_EQ(library.count("PUT"), 0);
}

TEST_F(ChunkOutboxFlushTests, EveryItemGoesSealedUnderItsNameAndLeavesTheQueue) {
    // Payloads of falling sizes: one flush reuses its buffers from item to item, and no item
    // may carry a tail of the one before.
    for (int i = 0; i < 3; ++i)
        outbox.enqueue(chunkFile("chunk " + std::to_string(i) + std::string(3000 - 1000 * i, 'x')),
                       Date(1'800'000'000 + 120 * i), 120, 0.5, "");
    outbox.enqueueFile(chunkFile("song", "mp3"), fileMeta(), true);
    // Names and audio are noted before the flush, because the files of a sent item are deleted.
    const auto items = outbox.items();
    std::map<std::string, std::string> audio;
    for (const auto& item : items) {
        std::ifstream in(item.audio, std::ios::binary);
        audio[ChunkOutbox::envelopeName(item)] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(outbox.flush(client(), recorder, library.card()), (ChunkOutbox::FlushResult{4, {}}));
    EXPECT_TRUE(outbox.items().empty());
    EXPECT_TRUE(fs::is_empty(root / "outbox"));
    const auto inbox = library.inbox(recorder);
    ASSERT_EQ(inbox.size(), 4u);
    for (const auto& item : items) {
        const auto it = inbox.find(ChunkOutbox::envelopeName(item) + ".qmenv");
        ASSERT_NE(it, inbox.end());
        EXPECT_EQ(it->second.meta.seq, item.meta.seq);
        EXPECT_EQ(it->second.meta.kind, item.meta.kind);
        EXPECT_EQ(textOf(it->second.payload), audio.at(ChunkOutbox::envelopeName(item)));
    }
    // Spelled out without relying on the files read above: the middle chunk is 2007 bytes, sent
    // after one of 3007, so a leftover tail would show.
    EXPECT_EQ(textOf(inbox.at("c0000000-0000-4000-8000-000000000001.qmenv").payload),
              "chunk 1" + std::string(2000, 'x'));
}

TEST_F(ChunkOutboxFlushTests, ThirdUploadFailingSendsTwoAndTheNextFlushStartsWithTheThird) {
    for (int i = 0; i < 4; ++i)
        outbox.enqueue(chunkFile(), Date(1'800'000'000 + 120 * i), 120, 0.5, "");
    int puts = 0;
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            // The count grows for PUT requests alone, since the method is tested first. The 500 is
            // signed, so the recorder takes it as its library's own answer.
            if (r.method == "PUT" && ++puts == 3)
                return library.signedReply(r, recorder.card(), 500,
                                           bytesOf("{\"error\":\"満杯です\"}"));
            return std::nullopt;
        });
    const auto first = outbox.flush(client(), recorder, library.card());
    // Numbers 0 and 1 went through. Had the flush gone on past the failure, 3 would have been sent
    // as well and the queue would hold 2 alone.
    EXPECT_EQ(first.sent, 2);
    ASSERT_TRUE(first.error);
    EXPECT_NE(first.error->find("満杯です"), std::string::npos);
    EXPECT_EQ(chunkSeqs(outbox), (std::vector<std::int64_t>{2, 3}));
    library.setIntercept(nullptr);
    // Forgets the requests of the first flush, so the list below shows that the second makes two
    // uploads and nothing else.
    library.clearRequests();
    EXPECT_EQ(outbox.flush(client(), recorder, library.card()), (ChunkOutbox::FlushResult{2, {}}));
    const auto requests = library.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "PUT /v1/envelopes/c0000000-0000-4000-8000-000000000002.qmenv");
    EXPECT_EQ(uploadedSeqs(), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

// Deletion gives up the recorder's queued copy, so it must wait for a 201 that also carries the
// library's authentication. The first two cases have the status without the proof, the last two
// the proof without the status.
TEST_F(ChunkOutboxFlushTests, NothingIsDeletedUnlessTheLibraryAuthenticatesAStoredAnswer) {
    outbox.enqueue(chunkFile(), Date(1'800'000'000), 120, 0.5, "");
    struct Case {
        const char* what;
        std::function<LoopbackServer::Reply(const LoopbackServer::Request&)> answer;
    };
    const Case cases[] = {
        // A host that replays the library's card can answer 201, but cannot authenticate it.
        {"201 without authentication",
         [](const LoopbackServer::Request&) {
             return LoopbackServer::Reply{201, {}, {}};
         }},
        {"201 with a made-up authentication",
         [](const LoopbackServer::Request&) {
             return LoopbackServer::Reply{201, {{"X-Quillmere-Reply", "AAAA"}}, {}};
         }},
        {"the library's authenticated 200",
         [&](const LoopbackServer::Request& r) {
             return library.signedReply(r, recorder.card(), 200, {});
         }},
        {"the library's authenticated 202",
         [&](const LoopbackServer::Request& r) {
             return library.signedReply(r, recorder.card(), 202, {});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case meets the same chunk, because the one before must have left it in the queue.
        library.setIntercept(
            [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
                if (r.method == "PUT")
                    return c.answer(r);
                return std::nullopt;
            });
        const auto result = outbox.flush(client(), recorder, library.card());
        EXPECT_EQ(result.sent, 0);
        EXPECT_TRUE(result.error);
        EXPECT_EQ(outbox.count(), 1);
    }
    // With the router answering again the same chunk goes through, so the answers were what held
    // it back.
    library.setIntercept(nullptr);
    EXPECT_EQ(outbox.flush(client(), recorder, library.card()).sent, 1);
}

TEST_F(ChunkOutboxFlushTests, ItemQueuedDuringAFlushWaitsForTheNextOne) {
    outbox.enqueue(chunkFile(), Date(1'800'000'000), 120, 0.5, "");
    const auto late = chunkFile();
    // Runs while the flush waits for its reply, so enqueue has to work in the middle of an upload;
    // if the flush held a lock that enqueue needs, each would wait for the other. The item being
    // uploaded is still counted, hence the comparison with 1.
    library.setIntercept(
        [&](const LoopbackServer::Request& r) -> std::optional<LoopbackServer::Reply> {
            if (r.method == "PUT" && outbox.count() == 1)
                outbox.enqueue(late, Date(1'800'000'120), 120, 0.5, "");
            return std::nullopt;
        });
    EXPECT_EQ(outbox.flush(client(), recorder, library.card()).sent, 1);
    EXPECT_EQ(chunkSeqs(outbox), (std::vector<std::int64_t>{1}));
    // Removed before the next flush, which again starts with one item and would make the handler
    // queue late a second time, after its file has been moved.
    library.setIntercept(nullptr);
    EXPECT_EQ(outbox.flush(client(), recorder, library.card()).sent, 1);
    EXPECT_EQ(uploadedSeqs(), (std::vector<std::int64_t>{0, 1}));
}

TEST_F(ChunkOutboxFlushTests, OverlappingFlushesUploadEachItemOnce) {
    for (int i = 0; i < 6; ++i)
        outbox.enqueue(chunkFile(), Date(1'800'000'000 + 120 * i), 120, 0.5, "");
    // Sized before the threads start, so each writes to an element of its own and none is
    // relocated meanwhile.
    std::vector<ChunkOutbox::FlushResult> results(3);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back(quillmere::testing::failuresReported(
            [&] { result = outbox.flush(client(), recorder, library.card()); }));
    for (auto& t : threads)
        t.join();
    std::int64_t sent = 0;
    for (const auto& r : results)
        sent += r.sent;
    // How the three flushes share the six items is left open. The sum and the PUT count together
    // rule out an item that is uploaded or reported twice.
    EXPECT_EQ(sent, 6);
    EXPECT_EQ(library.count("PUT"), 6);
    EXPECT_EQ(uploadedSeqs(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace quillmere
