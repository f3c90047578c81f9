/*
 * Fetches Whisper model files, proves them by their SHA-1 and keeps them in one folder per
 * variant. A download grows in a staging file that outlives an interrupted attempt, and moves to
 * its final place only once its size and hash are right. A stamp beside the installed file then
 * records what was verified, so that `verifiedModelFile` can skip hashing more than a gigabyte at
 * each load. Functions that take a variant id look it up in the published list first; the language
 * data is outside that list and goes through the overloads that take a model.
 */
#include "QuillmerePipeline/Engines/ModelStore.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "QuillmereCore/System/Loopback.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"

namespace quillmere {

namespace fs = std::filesystem;

const std::vector<WhisperModel>& WhisperModel::published() {
    // The hub's model list publishes these files with these SHA-1 sums.
    static const std::vector<WhisperModel> models{
        // The ids name the turbo model of 2024-09-30; the normal one is its full 1.5 GiB file, the
        // compressed one its 5-bit quantisation (547 MiB).
        {"large-v3-v20240930_turbo", "ggml-large-v3-turbo.bin",
         "4af2b29d7ec73d781377bfd1758ca957a807e941"},
        {"large-v3-v20240930_626MB", "ggml-large-v3-turbo-q5_0.bin",
         "e050f7970618a659205450ad97eb95a18d69c9ee"},
    };
    return models;
}

std::optional<WhisperModel> WhisperModel::find(std::string_view variant) {
    for (const auto& model : published())
        if (model.variant == variant)
            return model;
    return std::nullopt;
}

// `find` does not know this model, so asking for "small" by id gives "not installed" from
// `isInstalled` and an `unknownVariant` error from the download and delete functions.
const WhisperModel& WhisperModel::languageData() {
    static const WhisperModel model{"small", "ggml-small.bin",
                                    "55356645c2b361a969dfd0ef2c5a50d530afd8d5"};
    return model;
}

namespace ModelStore {

namespace {

WhisperModel publishedModel(std::string_view variant) {
    auto model = WhisperModel::find(variant);
    if (!model)
        throw EngineError(EngineError::Kind::unknownVariant, std::string(variant));
    return *model;
}

// The name is the same at each attempt, which is what lets a later download find the part and
// resume it; variant and file name together keep the parts of different models apart.
fs::path stagingFile(const AppPaths& paths, const WhisperModel& model) {
    return stagingFolder(paths) / (model.variant + "-" + model.fileName + ".part");
}

fs::path installedFile(const AppPaths& paths, const WhisperModel& model) {
    return whisperFolder(paths, model.variant) / model.fileName;
}

fs::path stampFile(const AppPaths& paths, const WhisperModel& model) {
    return whisperFolder(paths, model.variant) / (model.fileName + ".verified");
}

/// What a verified file looked like: its hash, size and modification time. A file that still
/// looks the same need not be read again.
std::string stampOf(const fs::path& file, const std::string& sha1) {
    // The expected hash is part of the stamp, so a new sum in the catalogue makes old stamps
    // worthless without anyone deleting them. Throws when the file is missing.
    const auto size = fs::file_size(file);
    const auto time = fs::last_write_time(file).time_since_epoch().count();
    std::ostringstream text;
    text << sha1 << ' ' << size << ' ' << time;
    return text.str();
}

// Call this only after the installed file's hash has matched: it vouches for the file without
// reading it.
void writeStamp(const AppPaths& paths, const WhisperModel& model) {
    const auto file = installedFile(paths, model);
    const auto stamp = stampFile(paths, model);
    const auto temporary = fs::path(stamp).concat(".tmp");
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << stampOf(file, model.sha1);
        if (!out)
            throw fs::filesystem_error("cannot write", temporary,
                                       std::make_error_code(std::errc::io_error));
    }
    // The rename replaces an older stamp in one step, so a stop before this point leaves that one
    // in place.
    fs::rename(temporary, stamp);
}

bool isLoopbackHost(std::string_view host) {
    return host == "localhost" || isLoopbackAddress(host);
}

/// The protocols a download may use from this base address; throws for any other address.
const char* allowedProtocols(std::string_view url) {
    if (url.substr(0, 8) == "https://")
        return "https";
    if (url.substr(0, 7) == "http://") {
        auto rest = url.substr(7);
        auto host = rest.substr(0, rest.find('/'));
        if (host.front() == '[')
            host = host.substr(0, host.find(']') + 1);
        else
            host = host.substr(0, host.find(':'));
        if (isLoopbackHost(host))
            return "http";
    }
    throw EngineError(EngineError::Kind::download,
                      "https ではないアドレスです: " + std::string(url));
}

struct CurlFree {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct FileClose {
    // The result of the close is dropped here, which is why `transfer` flushes the file before it
    // lets go of it.
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

/// One transfer into the staging file, from `offset` on.
struct Transfer {
    fs::path part;
    // Set by the caller to the bytes already in `part`; `openOutput` puts it back to 0 when the
    // server sends the whole file.
    std::uint64_t offset = 0;
    const DownloadOptions* options = nullptr;

    // Empty until `openOutput` has accepted the answer.
    std::unique_ptr<std::FILE, FileClose> out;
    long status = 0;
    std::optional<std::uint64_t> rangeStart;  // from Content-Range
    std::optional<std::uint64_t> total;       // the whole file's size, when announced
    std::uint64_t written = 0;
    bool refused = false;  // the answer was not one to keep
    bool restart = false;  // the server sent the whole file instead of the rest

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        std::string_view line(data, size * count);
        if (line.substr(0, 5) == "HTTP/") {  // a new answer, e.g. after a redirect
            t.rangeStart.reset();
            t.total.reset();
        }
        constexpr std::string_view key = "content-range:";
        // Header names may come in either case (HTTP/2 sends them in lower case), so the name is
        // lowered before it is compared. The value is copied to a string because libcurl's header
        // data has no terminating zero, which `sscanf` needs.
        if (line.size() > key.size()) {
            std::string lower(line.substr(0, key.size()));
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == key) {
                // "bytes 100-199/200"
                unsigned long long start = 0, end = 0, whole = 0;
                const std::string value(line.substr(key.size()));
                // All three numbers must be there. The example gives a start of 100 and a total of
                // 200; with "*" for an unknown size both stay unset, and `openOutput` then refuses
                // the answer.
                if (std::sscanf(value.c_str(), " bytes %llu-%llu/%llu", &start, &end, &whole) ==
                    3) {
                    t.rangeStart = start;
                    t.total = whole;
                }
            }
        }
        return size * count;
    }

    // Runs at the first byte of the body, when status and headers are known. The file is opened no
    // sooner, so that an error page neither truncates the part nor is appended to it. A partial
    // answer is taken only if it starts exactly where the part ends, as the bytes would otherwise
    // join in the wrong place.
    bool openOutput(CURL* curl) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 206 && rangeStart == offset) {
            out.reset(std::fopen(part.c_str(), "ab"));
        } else if (status == 200) {
            restart = offset > 0;
            // The server ignored the range: the old bytes are overwritten, and progress must count
            // from zero again.
            offset = 0;
            curl_off_t length = -1;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            // libcurl gives -1 for an unannounced length. `total` then stays empty, no progress is
            // reported during the transfer, and the hash alone decides about the file.
            if (length >= 0)
                total = static_cast<std::uint64_t>(length);
            out.reset(std::fopen(part.c_str(), "wb"));
        } else {
            refused = true;
            return false;
        }
        return out != nullptr;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        // Returning fewer bytes than were handed over makes libcurl end the transfer with a write
        // error; a short `fwrite` on a full disk has the same effect.
        if (!t.out && !t.openOutput(t.curl))
            return 0;
        const auto n = std::fwrite(data, size, count, t.out.get());
        t.written += n * size;
        return n * size;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& t = *static_cast<Transfer*>(self);
        // libcurl also calls this while no data arrives, so a stop request is noticed on a stalled
        // connection. A non-zero return aborts the transfer. For the fraction, a resumed part of
        // 100 bytes with 50 new ones out of 200 gives 0.75.
        if (t.options->stop.stop_requested())
            return 1;
        if (t.options->progress && t.total && *t.total > 0)
            t.options->progress(std::min(1.0, static_cast<double>(t.offset + t.written) /
                                                  static_cast<double>(*t.total)));
        return 0;
    }

    // Borrowed from `transfer`, which owns the handle and sets this before any callback can run.
    CURL* curl = nullptr;
};

enum class Outcome { complete, retryFromStart };

// Expects the staging folder to exist and `t.offset` to match the part's size. `complete` says
// only that the transfer ended well; size and hash are for the caller to check.
Outcome transfer(const std::string& url, const char* protocols, Transfer& t) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl)
        throw EngineError(EngineError::Kind::download, "ダウンロードを始められませんでした");
    t.curl = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    // An open range: "100-" asks for everything from byte 100 on.
    const std::string range = std::to_string(t.offset) + "-";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols);
    // Redirects must lead to https even when the download began at a plain http address.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer ends after a minute below 1 byte/s, instead of hanging forever.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    if (t.offset > 0)
        curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default in libcurl; without this line neither the progress nor a
    // stop request would work.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);

    const auto result = curl_easy_perform(curl.get());
    // Bytes still in the buffer reach the disk here, where a failure can still be reported.
    if (t.out && std::fflush(t.out.get()) != 0)
        throw fs::filesystem_error("cannot write", t.part,
                                   std::make_error_code(std::errc::io_error));
    t.out.reset();
    // Tested ahead of the other outcomes, so that a stop is not reported as a network failure. The
    // part stays in place for the next attempt.
    if (result == CURLE_ABORTED_BY_CALLBACK && t.options->stop.stop_requested())
        throw EngineError(EngineError::Kind::cancelled, {});
    // An answer without a body never reaches `openOutput`, so its status is still to be fetched.
    if (t.status == 0)
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &t.status);
    // The part is complete or larger than the file: the server cannot give the rest.
    if (t.status == 416 && t.offset > 0)
        return Outcome::retryFromStart;
    // A refused answer also ends in libcurl's write error, so it has to be recognised before
    // `result` is looked at, or the user would not see the server's status.
    if (t.refused || (result == CURLE_OK && t.status != 200 && t.status != 206))
        throw EngineError(EngineError::Kind::download, "配信元がファイルを渡しませんでした（応答 " +
                                                           std::to_string(t.status) + "）");
    // libcurl's own line ("Could not resolve host: …") is English: the user reads ours.
    if (result != CURLE_OK)
        throw EngineError(EngineError::Kind::download, HTTPError::describe(result));
    return Outcome::complete;
}

}  // namespace

fs::path base(const AppPaths& paths) { return paths.root / "models"; }

fs::path whisperFolder(const AppPaths& paths, std::string_view variant) {
    return base(paths) / "models" / fs::path(std::string(repository)) /
           (std::string(variantPrefix) + std::string(variant));
}

fs::path stagingFolder(const AppPaths& paths) { return base(paths) / "staging"; }

// Looks only for the file, not at its content; that is the work of `verifiedModelFile`. A folder
// that cannot be examined counts as not installed.
bool isInstalled(const AppPaths& paths, const WhisperModel& model) {
    std::error_code ec;
    return fs::is_regular_file(installedFile(paths, model), ec);
}

bool isInstalled(const AppPaths& paths, std::string_view variant) {
    const auto model = WhisperModel::find(variant);
    return model && isInstalled(paths, *model);
}

std::optional<std::string> installedWhisperVariant(const AppPaths& paths) {
    // The order is the preference: with both installed, the full model wins over the compressed
    // one.
    for (const char* variant : {"large-v3-v20240930_turbo", "large-v3-v20240930_626MB"})
        if (isInstalled(paths, variant))
            return std::string(variant);
    return std::nullopt;
}

std::uint64_t sizeOnDisk(const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec)
        return 0;
    std::uint64_t total = 0;
    for (; it != end; it.increment(ec)) {
        if (ec)
            break;
        // `lstat` counts a symbolic link itself and not its target. Blocks are units of 512 bytes
        // and give the space really taken, which for a sparse file is less than its length.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0)
            total += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    return total;
}

std::string sha1(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot read", file,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes count: 2.5 MiB arrive as 1, 1 and 0.5. Hence the test on `gcount`; afterwards only
        // `bad` tells a read error from the end of the file.
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        throw fs::filesystem_error("cannot read", file, std::make_error_code(std::errc::io_error));
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    return crypto::hex(ByteView(digest.data(), length));
}

void downloadWhisper(const AppPaths& paths, std::string_view variant, const Progress& progress) {
    DownloadOptions options;
    options.progress = progress;
    download(paths, publishedModel(variant), options);
}

void download(const AppPaths& paths, const WhisperModel& model, const DownloadOptions& options) {
    auto baseURL = options.baseURL;
    while (!baseURL.empty() && baseURL.back() == '/')
        baseURL.pop_back();
    const auto url = baseURL + "/" + model.fileName;
    // Checked before anything is created on disk, so a refused address leaves no trace.
    const char* protocols = allowedProtocols(url);

    fs::create_directories(stagingFolder(paths));
    Transfer t;
    t.part = stagingFile(paths, model);
    t.options = &options;
    std::error_code ec;
    // With no part yet, `file_size` reports an error and the offset stays 0, which means a full
    // download.
    if (const auto size = fs::file_size(t.part, ec); !ec)
        t.offset = size;
    // Happens for instance when all 200 of 200 bytes were already staged: "200-" is answered with
    // 416. The second attempt needs a fresh `Transfer`, since the first one's status would carry
    // over. Its offset is 0, so it cannot ask for another retry.
    if (transfer(url, protocols, t) == Outcome::retryFromStart) {
        fs::remove(t.part);
        Transfer again;
        again.part = t.part;
        again.options = &options;
        transfer(url, protocols, again);
        t.total = again.total;
    }

    // A file that is not what the hub published is thrown away, so that no attempt resumes it.
    const auto size = fs::file_size(t.part);
    if (t.total && size != *t.total) {
        fs::remove(t.part, ec);
        throw EngineError(EngineError::Kind::downloadDamaged,
                          std::to_string(size) + " / " + std::to_string(*t.total) + " bytes");
    }
    if (sha1(t.part) != model.sha1) {
        fs::remove(t.part, ec);
        throw EngineError(EngineError::Kind::downloadDamaged, "SHA-1");
    }
    const auto folder = whisperFolder(paths, model.variant);
    fs::create_directories(folder);
    // Both folders lie under `base`, so this is normally a rename within one file system, and the
    // final name appears with its whole content. The stamp comes after it because it records the
    // installed file's time and size.
    fs::rename(t.part, installedFile(paths, model));
    writeStamp(paths, model);
    // Needed for a transfer of unannounced size, which has reported nothing so far.
    if (options.progress)
        options.progress(1.0);
}

fs::path verifiedModelFile(const AppPaths& paths, const WhisperModel& model) {
    const auto file = installedFile(paths, model);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        throw EngineError(EngineError::Kind::modelMissing, model.variant);
    {
        std::ifstream in(stampFile(paths, model));
        std::string stamp;
        std::getline(in, stamp);
        // The stamp has no newline; reading it to the end leaves `in` usable, while a missing or
        // empty stamp file makes it fail. A stamp that does not match is no error and only leads
        // to the full hash below.
        if (in && !stamp.empty() && stamp == stampOf(file, model.sha1))
            return file;
    }
    if (sha1(file) != model.sha1)
        throw EngineError(EngineError::Kind::modelDamaged, model.fileName);
    // Reached when the content is right but the stamp was absent or stale, for example after the
    // file was copied; the next call is quick again.
    writeStamp(paths, model);
    return file;
}

void deleteWhisper(const AppPaths& paths, std::string_view variant) {
    deleteWhisper(paths, publishedModel(variant));
}

void deleteWhisper(const AppPaths& paths, const WhisperModel& model) {
    std::error_code ec;
    // The part goes first and without complaint, so an unfinished download is discarded even if
    // nothing was installed and the call then throws.
    fs::remove(stagingFile(paths, model), ec);
    const auto folder = whisperFolder(paths, model.variant);
    if (!fs::exists(folder))
        throw fs::filesystem_error("no such folder", folder,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    fs::remove_all(folder);
}

fs::path speakerFolder(const AppPaths& paths) { return base(paths) / "speaker-diarization"; }

// The disk is not consulted: `ClassicDiarizer` works without model files.
bool speakerModelsInstalled(const AppPaths&) { return true; }

void deleteSpeakerModels(const AppPaths& paths) {
    const auto folder = speakerFolder(paths);
    if (!fs::exists(folder))
        throw fs::filesystem_error("no such folder", folder,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    fs::remove_all(folder);
}

}  // namespace ModelStore
}  // namespace quillmere
