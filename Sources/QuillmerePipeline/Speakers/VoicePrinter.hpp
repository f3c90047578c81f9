#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmerePipeline/Speakers/VoicePrinterModel.hpp"

namespace quillmere {

/// Voice prints measured from sound: normalised cepstra of the voiced frames, their adaptation
/// of the background model, mapped so that the cosine of two prints of one person is high and
/// of two people low, whatever the recording's quality. Every print this gives is
/// `printLength` long: that length is the form of print it makes, and the library measures a
/// stored voice again when its print has another. A model trained anew therefore makes prints
/// of a length no earlier model made (64 was the first printer's, 40 the diarizer's own).
class VoicePrinter {
public:
    static constexpr std::size_t printLength = 63;
    static constexpr int sampleRate = 16000;
    static constexpr int hopSamples = 160;    // 10 ms
    static constexpr int frameSamples = 400;  // 25 ms
    /// Cepstra and their slopes.
    static constexpr int cepstra = 19;
    static constexpr int featureSize = 2 * cepstra;

    explicit VoicePrinter(const VoicePrinterModel& model = VoicePrinterModel::trained());

    /// A print for each speaker that has at least a little voiced sound in its turns, read from
    /// the file twice in blocks (memory does not grow with its length). A speaker with too
    /// little sound gets no entry. Throws EngineError (audio) when the file cannot be read.
    std::map<std::string, std::vector<float>>
    prints(const std::filesystem::path& audio,
           const std::map<std::string, std::vector<TimeRange>>& turns) const;

    /// The same over 16 kHz sound held in memory.
    std::map<std::string, std::vector<float>>
    prints(const std::vector<float>& samples,
           const std::map<std::string, std::vector<TimeRange>>& turns) const;

    /// The print of 16 kHz sound held in memory, all of it one voice; empty when it holds too
    /// little voiced sound.
    std::vector<float> print(const std::vector<float>& samples) const;

    // The steps, for the program that trains the model.

    /// The normalised features of the voiced frames of 16 kHz sound.
    static std::vector<std::vector<float>> features(const std::vector<float>& samples);
    /// The voice's adaptation of the background, centred, before the map.
    std::vector<float> adaptation(const std::vector<std::vector<float>>& features) const;
    /// The print of an adaptation; empty when the model has no map.
    std::vector<float> mapped(const std::vector<float>& adaptation) const;

    /// The weight of the background against a voice's own frames in the adaptation.
    static constexpr float relevance = 8;
    /// Fewer voiced frames than this make no print.
    static constexpr std::size_t minFrames = 50;

private:
    /// Hands the sound, from its start, block after block to the function it is given.
    using Sound = std::function<void(const std::function<void(const std::vector<float>&)>&)>;
    std::map<std::string, std::vector<float>>
    prints(const Sound& sound, const std::map<std::string, std::vector<TimeRange>>& turns) const;

    const VoicePrinterModel& model_;
};

}  // namespace quillmere
