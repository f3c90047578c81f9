#pragma once

// The shared real voices (LibriSpeech samples, CC BY 4.0) and the ways the programs here hear
// them: as recorded, narrowed to a telephone's band, under pink noise, through the product's AAC.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::voices {

struct Recording {
    std::filesystem::path file;
    std::string speaker;
    char gender = '?';
    double seconds = 0;
    /// One of the speakers with many recordings (kept for matching across recordings).
    bool many = false;
};

/// The folder of the shared voices, from QUILLMERE_VOICES or beside the project; absent when
/// it is not there.
std::optional<std::filesystem::path> folder();
/// The recordings of the manifest, in its order.
std::vector<Recording> manifest(const std::filesystem::path& folder);

/// Whether a speaker of a single recording is held back from training (every fifth by id);
/// the speakers with many recordings are all held back, and so are the final speakers the
/// diarizer's conditions evaluation keeps for itself.
bool heldOut(const Recording& recording);

enum class Condition { clean, narrow, pink20, pink10, aac };
const char* name(Condition condition);

/// 16 kHz mono samples of a file.
std::vector<float> load(const std::filesystem::path& file);
/// `sound` as heard under `condition`; the noise is drawn from `seed`; `scratch` is a folder
/// for the AAC round trip.
std::vector<float> heard(const std::vector<float>& sound, Condition condition, std::uint32_t seed,
                         const std::filesystem::path& scratch);
/// A 16-bit mono WAV file at 16 kHz.
void writeWav(const std::filesystem::path& file, const std::vector<float>& samples);

}  // namespace quillmere::voices
