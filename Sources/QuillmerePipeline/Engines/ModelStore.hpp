#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/System/AppPaths.hpp"

namespace quillmere {

/// One published Whisper model file: the variant it serves, its name in the model repository and
/// the SHA-1 under which the repository's model list publishes it.
struct WhisperModel {
    std::string variant;
    std::string fileName;
    std::string sha1;  // 40 lower-case hexadecimal digits

    bool operator==(const WhisperModel&) const = default;

    /// The model file of each catalogue variant.
    static const std::vector<WhisperModel>& published();
    /// The published file of a variant, or none.
    static std::optional<WhisperModel> find(std::string_view variant);
    /// The system speech engine's language data: the multilingual "ggml-small.bin", under the
    /// variant id "small" (so in "models/models/<repository>/ggml-small").
    static const WhisperModel& languageData();
};

/// The "models" folder of a data root: where each Whisper variant lives, whether it is complete,
/// how it is downloaded, verified and deleted. Everything here is stateless and may run on any
/// thread; a download reports progress on the calling thread.
namespace ModelStore {

using Progress = std::function<void(double)>;

/// The model hub repository the files come from.
inline constexpr std::string_view repository = "ggerganov/whisper.cpp";
/// Its download address; each file is "<hubURL>/<fileName>".
inline constexpr std::string_view hubURL =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
/// Variant folders are named this prefix followed by the variant id.
inline constexpr std::string_view variantPrefix = "ggml-";
/// Nothing has to be downloaded for speaker diarization.
inline constexpr int speakerDownloadMB = 0;

/// "models" in the data root.
std::filesystem::path base(const AppPaths& paths);
/// "models/models/<repository>/<variantPrefix><variant>".
std::filesystem::path whisperFolder(const AppPaths& paths, std::string_view variant);
/// "models/staging": unfinished downloads, never counted as installed.
std::filesystem::path stagingFolder(const AppPaths& paths);

/// Whether the variant's verified model file has been put in place. Never fails.
bool isInstalled(const AppPaths& paths, std::string_view variant);
bool isInstalled(const AppPaths& paths, const WhisperModel& model);
/// "large-v3-v20240930_turbo" when installed, else "large-v3-v20240930_626MB" when installed,
/// else none.
std::optional<std::string> installedWhisperVariant(const AppPaths& paths);
/// Bytes allocated on disk by everything under `folder`; 0 for a folder that cannot be walked.
std::uint64_t sizeOnDisk(const std::filesystem::path& folder);

/// How a download is carried out.
struct DownloadOptions {
    /// Where the files are fetched from. Only https is accepted, and plain http only for a
    /// loopback host (127.0.0.0/8, [::1], localhost), which tests serve.
    std::string baseURL = std::string(hubURL);
    /// Called with the fraction done (0 to 1), on the calling thread.
    Progress progress;
    /// Ends the transfer; the part fetched so far stays in staging for the next attempt.
    std::stop_token stop;
};

/// Downloads the variant's file into staging (continuing a part left by an interrupted attempt
/// when the server can resume it, else starting over), checks its size against what the server
/// announced and its SHA-1 against the published one, and only then moves it into the variant's
/// folder. Throws EngineError (unknownVariant, download, downloadDamaged, cancelled) or the file
/// system's error; a damaged file is discarded, so that the next attempt starts over.
void downloadWhisper(const AppPaths& paths, std::string_view variant,
                     const Progress& progress = {});
void download(const AppPaths& paths, const WhisperModel& model,
              const DownloadOptions& options = {});

/// The variant's model file, checked before anything loads it: throws EngineError modelMissing
/// when it is not installed and modelDamaged when its content is not the published file (a
/// truncated file can bring the loader down). The check reads the whole file only when it
/// changed since it was last verified.
std::filesystem::path verifiedModelFile(const AppPaths& paths, const WhisperModel& model);

/// Deletes the variant's folder with everything in it, and any unfinished download of it.
/// Throws the file system's error, also when the folder does not exist.
void deleteWhisper(const AppPaths& paths, std::string_view variant);
void deleteWhisper(const AppPaths& paths, const WhisperModel& model);

/// "models/speaker-diarization": the diarizer of this system needs no model files, so nothing is
/// ever put there; it is kept for libraries that hold files there from elsewhere.
std::filesystem::path speakerFolder(const AppPaths& paths);
/// Always true: the diarizer's features and clustering come with the program.
bool speakerModelsInstalled(const AppPaths& paths);
/// Deletes the speaker folder; throws the file system's error, also when it does not exist.
void deleteSpeakerModels(const AppPaths& paths);

/// The SHA-1 of a file's content as 40 lower-case hexadecimal digits; throws the file system's
/// error when it cannot be read.
std::string sha1(const std::filesystem::path& file);

}  // namespace ModelStore
}  // namespace quillmere
