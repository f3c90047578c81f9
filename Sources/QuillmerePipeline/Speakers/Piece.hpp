#pragma once

#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmerePipeline/Speakers/Summary.hpp"

namespace quillmere::diarization {

/// A stretch of speech of about `pieceSeconds`: what is given to a speaker.
struct Piece {
    TimeRange range;
    Summary own;  // its own frames: what the re-assignment judges
    int group = -1;
};

}  // namespace quillmere::diarization
