#pragma once

#include <cstdint>
#include <filesystem>

namespace quillmere::testing {

/// The dimensions of a Whisper model in the ggml file format that whisper.cpp loads.
struct WhisperModelShape {
    int vocab = 51865;  // multilingual, so that every language token exists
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
    static WhisperModelShape tiny() { return {51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, true}; }
};

/// Writes a model with random weights of the given shape (layer norms 1 and 0, everything else
/// small and uniform), so that the real library can load and run it. Its output means nothing.
void writeRandomWhisperModel(const std::filesystem::path& file, const WhisperModelShape& shape,
                             std::uint32_t seed = 1);

}  // namespace quillmere::testing
