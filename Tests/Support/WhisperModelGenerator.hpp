#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::testing {

/// The vocabulary sizes of the published models: English only, and multilingual (every
/// language token).
constexpr int englishVocabulary = 51864;
constexpr int multilingualVocabulary = 51865;

/// The dimensions of a Whisper model in the ggml file format that whisper.cpp loads.
struct WhisperModelShape {
    int vocab = multilingualVocabulary;
    int audioContext = 1500;
    int audioState = 64;
    int audioHeads = 2;
    int audioLayers = 1;
    int textContext = 448;
    int textState = 64;
    int textHeads = 2;
    int textLayers = 3;
    int mels = 80;
    /// The big matrices as 16-bit floats, as published models are (the library's convolution
    /// wants them so).
    bool halfPrecision = true;

    /// The dimensions of the published "tiny" model, for speed figures.
    static WhisperModelShape tiny() {
        return {multilingualVocabulary, 1500, 384, 6, 4, 448, 384, 6, 4, 80, true};
    }
    /// The dimensions of the published multilingual "small" model (the system speech engine's
    /// language data), for speed figures.
    static WhisperModelShape small() {
        return {multilingualVocabulary, 1500, 768, 12, 12, 448, 768, 12, 12, 80, true};
    }
    /// The dimensions of the published "large-v3-turbo" model (the Whisper engine's), for speed
    /// figures.
    static WhisperModelShape largeV3Turbo() {
        return {multilingualVocabulary + 1, 1500, 1280, 20, 32, 448, 1280, 20, 4, 128, true};
    }
};

/// The text tokens a model file of `vocab` tokens holds, in id order: the 256 single bytes in
/// GPT-2's byte-level order (so that every text, the lone space among them, has tokens), then
/// distinct filler words up to the first special token, which the library adds itself (50257
/// text tokens for a multilingual vocabulary, 50256 for the English one). Throws
/// std::invalid_argument below the English size.
std::vector<std::string> whisperTextTokens(int vocab);

/// Writes a model with random weights of the given shape (layer norms 1 and 0, everything else
/// small and uniform) and the vocabulary above, so that the real library and its command-line
/// program can load and run it. Its output means nothing.
void writeRandomWhisperModel(const std::filesystem::path& file, const WhisperModelShape& shape,
                             std::uint32_t seed = 1);

}  // namespace quillmere::testing
