#pragma once

#include <cstdint>
#include <vector>

#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Speakers/DiarizationEngine.hpp"

namespace quillmere::diarization {

/// The detector ends speech a little early and starts it late, and leaves out short pauses that
/// a listener hears as part of the talk: each segment reaches over the frames beside it that
/// still sound (louder than both the recording's pauses and its quietest speech), for at most
/// `extend` seconds and never into a neighbour, and two segments of one speaker closer than
/// `join` become one.
void reachSound(std::vector<DiarizationEngine::Segment>& segments,
                const std::vector<std::uint8_t>& levels, float quietest,
                const ClassicDiarizer::Options& options);

}  // namespace quillmere::diarization
