/*
 * Finds the stretches of speech in 16 kHz sound. A file is read whole, turned into 16-bit samples
 * and judged frame by frame with WebRTC's voice detection; the resulting flags are then joined
 * into time ranges, and ranges that stay too short are dropped. Nothing is kept between calls
 * except the options.
 */
#include "QuillmerePipeline/Engines/VoiceActivityDetector.hpp"

#include <algorithm>
#include <memory>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/SpeechAudio.hpp"

namespace quillmere {

std::vector<bool> VoiceActivityDetector::frames(const std::vector<float>& samples) const {
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    if (!apm)
        throw EngineError(EngineError::Kind::engine, "voice activity detector");
    const webrtc::VoiceDetection::Likelihood likelihoods[] = {
        webrtc::VoiceDetection::kVeryLowLikelihood, webrtc::VoiceDetection::kLowLikelihood,
        webrtc::VoiceDetection::kModerateLikelihood, webrtc::VoiceDetection::kHighLikelihood};
    // A higher aggressiveness wants more likelihood before it calls a frame speech.
    apm->voice_detection()->set_likelihood(
        likelihoods[3 - std::clamp(options_.aggressiveness, 0, 3)]);
    apm->voice_detection()->set_frame_size_ms(10);
    apm->voice_detection()->Enable(true);

    const auto pcm = SpeechAudio::pcm16(samples);
    std::vector<bool> voiced;
    voiced.reserve(pcm.size() / frameSamples);
    webrtc::AudioFrame frame;
    // Only whole frames are judged: 400 samples give two flags, and the last 80 are left out.
    // Frames go in time order because the detector adapts to the sound it has already heard.
    for (std::size_t at = 0; at + frameSamples <= pcm.size(); at += frameSamples) {
        frame.UpdateFrame(0, 0, pcm.data() + at, frameSamples, SpeechAudio::sampleRate,
                          webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
        if (apm->ProcessStream(&frame) != webrtc::AudioProcessing::kNoError)
            throw EngineError(EngineError::Kind::engine, "voice activity detector");
        voiced.push_back(apm->voice_detection()->stream_has_voice());
    }
    return voiced;
}

std::vector<TimeRange> VoiceActivityDetector::detect(const std::vector<float>& samples) const {
    return stretches(frames(samples));
}

std::vector<TimeRange> VoiceActivityDetector::stretches(const std::vector<bool>& voiced) const {
    constexpr double frameSeconds = 0.01;
    std::vector<TimeRange> stretches;
    for (std::size_t i = 0; i < voiced.size(); ++i) {
        if (!voiced[i])
            continue;
        const double start = static_cast<double>(i) * frameSeconds;
        const double end = start + frameSeconds;
        // The gap runs from the end of the last stretch to this frame's start. With the default
        // 0.3, a stretch ending at 0.10 takes in a frame starting at 0.30 and then ends at 0.31.
        if (!stretches.empty() && start - stretches.back().upper < options_.bridgeSeconds)
            stretches.back().upper = end;
        else
            stretches.push_back({start, end});
    }
    // Dropping comes after joining, so two 0.05 s bursts 0.15 s apart survive as one stretch of
    // 0.25 s, though each alone would be too short.
    std::erase_if(stretches,
                  [&](const TimeRange& r) { return r.length() < options_.shortestSeconds; });
    return stretches;
}

std::vector<TimeRange> VoiceActivityDetector::detect(const std::filesystem::path& audio) {
    SpeechAudio sound(audio);
    return detect(sound.readAll());
}

}  // namespace quillmere
