/*
 * Tests how model files are downloaded, resumed, verified, found and deleted under a data root.
 * The fixture publishes a small generated file through a loopback server, with a WhisperModel
 * whose hash is taken from that same file, so the real download path runs without the internet. A
 * download collects its bytes in a part file in the staging folder and moves to the variant's
 * folder once the hash matches; the tests look at both places. The later tests use the real
 * catalogue with tiny dummy files to check folder names and which variant counts as installed.
 */
#include "QuillmerePipeline/Engines/ModelStore.hpp"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::TempDir;

// Generates repeatable bytes: the same size and seed give the same content, while another seed
// gives a file that just the hash can tell apart. The arithmetic wraps at 32 bits by design of the
// unsigned type.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 7) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte, since the low bits of such a generator repeat after short periods.
        // With seed 7 the first x is 1025555898, which gives 61.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// Creates missing folders and replaces an existing file, so tests can use it both to plant a file
// and to damage an installed one.
void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Stream buffer iterators copy raw bytes without skipping white space. A file that cannot be
    // opened reads as empty, so a comparison with the content fails instead of throwing.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks a header up whatever its case in the request; the name passed in must be lower case. A
// missing header gives an empty string, which serve takes as a request for the whole file.
std::string header(const LoopbackServer::Request& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        std::string lower = key;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == name)
            return value;
    }
    return {};
}

/// A data root and a model file of our own that a loopback server publishes.
class ModelDownloadTests : public ::testing::Test {
protected:
    // The published copy lies beside the data root, not inside it, so it can never count as
    // installed. Its hash becomes the one a download must match.
    void SetUp() override {
        writeBytes(root.path() / "published.bin", content);
        model = {"test-variant", "ggml-test.bin", ModelStore::sha1(root.path() / "published.bin")};
    }

    // The base address ends in /models because serve answers for that folder and the model's file
    // name alone. The callback keeps a pointer to the fixture and appends under the mutex, so it
    // may be called from another thread.
    ModelStore::DownloadOptions options(const LoopbackServer& server) {
        ModelStore::DownloadOptions o;
        o.baseURL = server.url() + "/models";
        o.progress = [this](double fraction) {
            std::lock_guard lock(mutex);
            progress.push_back(fraction);
        };
        return o;
    }

    // Repeats the store's own naming, here test-variant-ggml-test.bin.part. The two must change
    // together, or the checks that no part is left would pass by looking at the wrong path.
    fs::path part() const {
        return ModelStore::stagingFolder(paths) / (model.variant + "-" + model.fileName + ".part");
    }

    /// Whether nothing of the file counts as installed.
    void expectNotInstalled() {
        EXPECT_FALSE(ModelStore::isInstalled(paths, model));
        EXPECT_FALSE(fs::exists(ModelStore::whisperFolder(paths, model.variant) / model.fileName));
        // Asking for the verified file must throw as well, so no caller gets a path to an
        // unfinished model.
        EXPECT_THROW(ModelStore::verifiedModelFile(paths, model), EngineError);
    }

    TempDir root{"quillmere-models"};
    // Built from root, so it has to be declared after it.
    AppPaths paths{root.path() / "data"};
    std::vector<std::uint8_t> content = pattern(300'000);
    WhisperModel model;
    std::mutex mutex;
    std::vector<double> progress;
};

/// Serves `body` for the model's path, honouring a Range request when `ranges` is set.
LoopbackServer::Reply serve(const LoopbackServer::Request& request,
                            const std::vector<std::uint8_t>& body, bool ranges = true) {
    if (request.target != "/models/ggml-test.bin")
        return {404, {}, {}};
    const auto range = header(request, "range");
    if (ranges && range.rfind("bytes=", 0) == 0) {
        // The number ends at the hyphen: "bytes=120000-" gives 120000.
        const auto start = std::stoul(range.substr(6));
        // A start at or past the end has nothing left to send. The part of 400'000 bytes against a
        // file of 300'000 ends here, and the reply names the real size.
        if (start >= body.size())
            return {416, {{"Content-Range", "bytes */" + std::to_string(body.size())}}, {}};
        // Sends the rest of the file. For a start of 120000 the header reads "bytes
        // 120000-299999/300000", as the last position is inclusive.
        return {206,
                {{"Content-Range", "bytes " + std::to_string(start) + "-" +
                                       std::to_string(body.size() - 1) + "/" +
                                       std::to_string(body.size())}},
                {body.begin() + static_cast<std::ptrdiff_t>(start), body.end()}};
    }
    // Without a usable range the whole file goes out with status 200, which tells the client that
    // its part was not continued.
    return {200, {}, body};
}

TEST_F(ModelDownloadTests, CompleteDownloadIsVerifiedThenInstalledWithProgressEndingAtOne) {
    LoopbackServer server([&](const auto& request) { return serve(request, content); });
    ModelStore::download(paths, model, options(server));

    const auto installed = ModelStore::whisperFolder(paths, model.variant) / model.fileName;
    EXPECT_TRUE(ModelStore::isInstalled(paths, model));
    EXPECT_EQ(readBytes(installed), content);
    EXPECT_EQ(ModelStore::verifiedModelFile(paths, model), installed);
    EXPECT_FALSE(fs::exists(part()));
    ASSERT_FALSE(progress.empty());
    // The final report must be exactly 1.0, and no report may fall below the one before it.
    EXPECT_EQ(progress.back(), 1.0);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1], progress[i]);
}

TEST_F(ModelDownloadTests, FailedDownloadsInstallNothing) {
    struct Case {
        const char* name;
        std::function<LoopbackServer::Reply(const LoopbackServer::Request&)> server;
        EngineError::Kind kind;
    };
    // This file is short but its reply is complete, so the transfer itself succeeds and the hash
    // is what exposes it. That is why it counts as damaged and not as a failed download.
    const auto shorter = std::vector<std::uint8_t>(content.begin(), content.begin() + 200'000);
    // Same length as the real file, so a size check alone would accept it.
    const auto other = pattern(content.size(), 99);
    const Case cases[] = {
        {"404",
         [](const auto&) {
             return LoopbackServer::Reply{404, {}, {'n', 'o'}};
         },
         EngineError::Kind::download},
        {"500 without body",
         [](const auto&) {
             return LoopbackServer::Reply{500, {}, {}};
         },
         EngineError::Kind::download},
        {"truncated file", [&](const auto& r) { return serve(r, shorter); },
         EngineError::Kind::downloadDamaged},
        {"wrong hash", [&](const auto& r) { return serve(r, other); },
         EngineError::Kind::downloadDamaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.server);
        try {
            ModelStore::download(paths, model, options(server));
            ADD_FAILURE() << "no error";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.description();
        }
        expectNotInstalled();
        // A damaged file is not kept for a later attempt to resume.
        EXPECT_FALSE(fs::exists(part()));
    }
}

TEST_F(ModelDownloadTests, InterruptedDownloadKeepsItsPartAndResumesFromIt) {
    int requests = 0;
    std::string secondRange;
    // The first reply announces 300'000 bytes and delivers 120'000, which the client sees as a
    // broken transfer. Later requests are served normally, and their Range header is kept for the
    // check below.
    LoopbackServer server([&](const auto& request) {
        if (++requests == 1) {
            return LoopbackServer::Reply{200,
                                         {{"Content-Length", std::to_string(content.size())}},
                                         {content.begin(), content.begin() + 120'000}};
        }
        secondRange = header(request, "range");
        return serve(request, content);
    });
    try {
        ModelStore::download(paths, model, options(server));
        ADD_FAILURE() << "no error";
    } catch (const EngineError& error) {
        // A broken transfer is a download error, not a damaged file. The difference matters
        // because the part is kept here, whereas damaged content is thrown away.
        EXPECT_EQ(error.kind(), EngineError::Kind::download);
    }
    expectNotInstalled();
    // Has to hold before the size is read, since file_size throws for a missing file.
    ASSERT_TRUE(fs::exists(part()));
    EXPECT_EQ(fs::file_size(part()), 120'000u);

    ModelStore::download(paths, model, options(server));
    // The request starts at the first byte not yet stored. The matching content afterwards shows
    // that the rest was appended to the part without a gap or overlap.
    EXPECT_EQ(secondRange, "bytes=120000-");
    EXPECT_TRUE(ModelStore::isInstalled(paths, model));
    EXPECT_EQ(readBytes(ModelStore::verifiedModelFile(paths, model)), content);
}

TEST_F(ModelDownloadTests, ServerThatCannotResumeStartsOver) {
    // A part left behind (here: stale bytes) and a server that ignores ranges, or that finds
    // the part already as long as the file: both start over and still end with the right file.
    struct Case {
        const char* name;
        bool ranges;
        std::size_t partSize;
    };
    // In the first case the client asks from byte 50'000 but gets all 300'000 bytes; appending
    // them would make 350'000, so the part has to be replaced. In the second the server answers
    // 416, and a new request without the old part is needed.
    const Case cases[] = {{"ranges ignored", false, 50'000}, {"part too long", true, 400'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Another seed than the content's, so any stale byte that survived would break the hash.
        writeBytes(part(), pattern(c.partSize, 3));
        LoopbackServer server(
            [&](const auto& request) { return serve(request, content, c.ranges); });
        ModelStore::download(paths, model, options(server));
        EXPECT_EQ(readBytes(ModelStore::verifiedModelFile(paths, model)), content);
        // Leaves the next case without an installed file, so that its download has to do the work.
        ModelStore::deleteWhisper(paths, model);
    }
}

TEST_F(ModelDownloadTests, CancelledDownloadStopsAndKeepsNothingInstalled) {
    std::stop_source stop;
    LoopbackServer server([&](const auto& request) { return serve(request, content); });
    auto o = options(server);
    o.stop = stop.get_token();
    // Stop is requested before the download starts, so the token must be honoured even when it is
    // already set on entry.
    stop.request_stop();
    try {
        ModelStore::download(paths, model, o);
        ADD_FAILURE() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::cancelled);
    }
    expectNotInstalled();
}

TEST_F(ModelDownloadTests, DeletedVariantIsNoLongerInstalled) {
    LoopbackServer server([&](const auto& request) { return serve(request, content); });
    ModelStore::download(paths, model, options(server));
    ModelStore::deleteWhisper(paths, model);
    expectNotInstalled();
    // The variant's folder goes with the file, so no empty folder is left behind.
    EXPECT_FALSE(fs::exists(ModelStore::whisperFolder(paths, model.variant)));
    // Deleting what is not there is an error, not a silent success, so callers have to expect a
    // throw on a second delete.
    EXPECT_THROW(ModelStore::deleteWhisper(paths, model), fs::filesystem_error);
}

// Plain http is accepted for loopback hosts alone, and other schemes are refused even for
// loopback. The last address is a host name that merely begins with 127, so comparing the start of
// the text would not be enough.
TEST_F(ModelDownloadTests, OnlyHttpsOrLoopbackAddressesAreAsked) {
    for (const char* base :
         {"http://192.0.2.1", "ftp://127.0.0.1", "file:///tmp", "http://127.example.org"}) {
        SCOPED_TRACE(base);
        ModelStore::DownloadOptions o;
        o.baseURL = base;
        try {
            ModelStore::download(paths, model, o);
            ADD_FAILURE() << "no error";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::download);
        }
    }
}

TEST_F(ModelDownloadTests, InstalledFileThatChangedIsRefusedBeforeUse) {
    LoopbackServer server([&](const auto& request) { return serve(request, content); });
    const auto installed = ModelStore::whisperFolder(paths, model.variant) / model.fileName;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // The first case changes the length, the second keeps it, so the check has to read the content
    // again at the time of use and cannot rely on the size or on the earlier download.
    const Case cases[] = {
        {"truncated", {content.begin(), content.begin() + 1000}},
        {"same size, other bytes", pattern(content.size(), 42)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelStore::download(paths, model, options(server));
        writeBytes(installed, c.bytes);
        try {
            ModelStore::verifiedModelFile(paths, model);
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::modelDamaged);
        }
        ModelStore::deleteWhisper(paths, model);
    }
    // After the last delete the same call reports a missing model instead of a damaged one, which
    // lets a caller tell a file to fetch from a file to replace.
    try {
        ModelStore::verifiedModelFile(paths, model);
        ADD_FAILURE() << "accepted";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::modelMissing);
    }
}

TEST(ModelStoreTests, FoldersAndInstalledVariants) {
    TempDir root("quillmere-models");
    const AppPaths paths(root.path());
    EXPECT_EQ(ModelStore::base(paths), root.path() / "models");
    EXPECT_EQ(ModelStore::whisperFolder(paths, "large-v3-v20240930_turbo"),
              root.path() / "models/models/ggerganov/whisper.cpp/ggml-large-v3-v20240930_turbo");
    EXPECT_EQ(ModelStore::installedWhisperVariant(paths), std::nullopt);
    EXPECT_FALSE(ModelStore::isInstalled(paths, "large-v3-v20240930_626MB"));
    // An unknown variant is simply not installed; asking to download one, further down, throws.
    EXPECT_FALSE(ModelStore::isInstalled(paths, "no-such-variant"));

    // An unfinished download in staging is not an installed variant.
    const auto compressed = *WhisperModel::find("large-v3-v20240930_626MB");
    writeBytes(ModelStore::stagingFolder(paths) /
                   "large-v3-v20240930_626MB-ggml-large-v3-turbo-q5_0.bin.part",
               pattern(10));
    EXPECT_FALSE(ModelStore::isInstalled(paths, compressed));

    // Ten dummy bytes are enough here, because being installed means that the file exists in its
    // folder. The hash is checked by verifiedModelFile, not by this query.
    writeBytes(ModelStore::whisperFolder(paths, compressed.variant) / compressed.fileName,
               pattern(10));
    EXPECT_EQ(ModelStore::installedWhisperVariant(paths), "large-v3-v20240930_626MB");
    const auto turbo = *WhisperModel::find("large-v3-v20240930_turbo");
    writeBytes(ModelStore::whisperFolder(paths, turbo.variant) / turbo.fileName, pattern(10));
    // With both variants in place the turbo model is the one reported.
    EXPECT_EQ(ModelStore::installedWhisperVariant(paths), "large-v3-v20240930_turbo");

    EXPECT_GT(ModelStore::sizeOnDisk(ModelStore::base(paths)), 0u);
    // A folder that does not exist counts as empty instead of raising an error.
    EXPECT_EQ(ModelStore::sizeOnDisk(root.path() / "missing"), 0u);
    EXPECT_THROW(ModelStore::downloadWhisper(paths, "no-such-variant"), EngineError);
    // The speaker models count as installed although nothing was put on disk for them, and
    // deleting them throws because there is no folder to remove.
    EXPECT_TRUE(ModelStore::speakerModelsInstalled(paths));
    EXPECT_THROW(ModelStore::deleteSpeakerModels(paths), fs::filesystem_error);
}

TEST(ModelStoreTests, PublishedFilesNameEveryCatalogueVariant) {
    // The stored variant ids stay; the files behind them are the turbo model, whole and
    // quantised, and the system speech engine's multilingual small model.
    const WhisperModel expected[] = {
        {"large-v3-v20240930_turbo", "ggml-large-v3-turbo.bin",
         "4af2b29d7ec73d781377bfd1758ca957a807e941"},
        {"large-v3-v20240930_626MB", "ggml-large-v3-turbo-q5_0.bin",
         "e050f7970618a659205450ad97eb95a18d69c9ee"},
    };
    // Compares variant, file name and hash together. A changed hash would make the store refuse
    // files that users already have.
    for (const auto& model : expected) {
        SCOPED_TRACE(model.variant);
        EXPECT_EQ(WhisperModel::find(model.variant), model);
    }
    // The count rules out a published entry that the table above does not list.
    EXPECT_EQ(WhisperModel::published().size(), std::size(expected));
    EXPECT_EQ(WhisperModel::find("Large-v3-v20240930_turbo"), std::nullopt);
    EXPECT_EQ(
        WhisperModel::languageData(),
        (WhisperModel{"small", "ggml-small.bin", "55356645c2b361a969dfd0ef2c5a50d530afd8d5"}));
    // The language data is no Whisper variant: it never counts as one installed.
    EXPECT_EQ(WhisperModel::find("small"), std::nullopt);
}

}  // namespace
}  // namespace quillmere
