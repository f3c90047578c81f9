#pragma once

// Scoring what the diarizer found against where each voice really speaks, frame by frame
// (10 ms): the diarization error rate with its parts, with and without a collar of 250 ms
// around each reference boundary, under the mapping of found speakers to voices that agrees
// on the most frames; and which voice each found speaker mostly holds.

#include <string>
#include <vector>

#include "Evaluation/Conversations.hpp"
#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmerePipeline/Speakers/DiarizationEngine.hpp"

namespace quillmere::evaluation {

struct Score {
    double scored = 0, missed = 0, falseAlarm = 0, confusion = 0;
    void add(const Score& o) {
        scored += o.scored;
        missed += o.missed;
        falseAlarm += o.falseAlarm;
        confusion += o.confusion;
    }
    double der() const { return scored > 0 ? (missed + falseAlarm + confusion) / scored : 0; }
};

/// The assignment of rows to columns that maximises the sum of `gain` (a square matrix), by the
/// Hungarian method on its negation.
std::vector<int> bestAssignment(const std::vector<std::vector<double>>& gain);

struct Outcome {
    int found = 0;  // speakers the diarizer gave
    Score plain, collared;
};

Outcome score(const Conversation& c, const DiarizationEngine::Result& result);

/// A found speaker and the voice it mostly holds.
struct FoundVoice {
    std::string label;
    std::vector<TimeRange> turns;
    double seconds = 0;  // its speech, as the diarizer gave it
    int who = -1;        // the voice with the most frames in it; -1 when it holds none
    double share = 0;    // that voice's share of its frames
};
/// Every found speaker, in label order.
std::vector<FoundVoice> foundVoices(const Conversation& c, const DiarizationEngine::Result& result);

}  // namespace quillmere::evaluation
