#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmerePipeline/Speakers/Piece.hpp"

namespace quillmere::diarization {

/// Pieces of one voice of the clustering, enough of them to measure a voice print by.
struct PrintedPart {
    int group = 0;                   // the voice the clustering gave them
    std::vector<std::size_t> items;  // the pieces, by their index
};

/// The turns of each voice long enough to print: pieces of one group that follow one another
/// (less than `gapSeconds` apart, none of another group between) and hold at least `least`
/// seconds together. A turn is what a print reads best: speech as it was said, its sounds in
/// their proportions, where the windows that one cluster of the clustering gathered are alike
/// in what is said as well as in who says it: two such clusters of one speaker printed at a
/// median cosine of 0.55, two of its turns at 0.64 to 0.78.
std::vector<PrintedPart> printedTurns(const std::deque<Piece>& pieces, double least,
                                      double gapSeconds);

/// The voices again, with each voice's parts regrouped by their prints: the two groups of one
/// voice whose prints have the highest mean cosine join while that cosine is at least
/// `differentCosine`, so that a voice the clustering made of two people whose prints tell them
/// apart becomes two. Two groups of two parts or more also stay apart while their mean cosine is
/// below `differentShare` of the geometric mean of each group's own (0 for never): a channel that
/// brings every print nearer to the others moves both alike. A part with no print (too little
/// voiced sound) stays with the largest group of its voice. `groups` and `seconds` hold each item's
/// group and speech; returns a group per item, numbered as `groups` is and from past its highest
/// number on for the voices split off.
std::vector<int> regroupByPrints(const std::vector<int>& groups,
                                 const std::vector<PrintedPart>& parts,
                                 const std::vector<std::vector<float>>& prints,
                                 const std::vector<double>& seconds, double differentCosine,
                                 double differentShare);

/// The prints of the recording's stretches given by name.
using Printer = std::function<std::map<std::string, std::vector<float>>(
    const std::map<std::string, std::vector<TimeRange>>&)>;

/// How the voices are checked by their prints (see `ClassicDiarizer::Options`).
struct PrintChecking {
    double least = 6;       // seconds of a turn printed
    double gapSeconds = 1;  // between the pieces of one turn
    double differentCosine = 0.4;
    double differentShare = 0.6;
    std::size_t mostPerVoice = 48;  // turns printed, spread over the recording
};

/// Each voice checked by the prints of its turns (`printedTurns`, `regroupByPrints`): the pieces
/// of a voice's turns that print as someone else become a voice of their own. Returns whether
/// any did.
bool checkByPrints(std::deque<Piece>& pieces, const Printer& printer, const PrintChecking& how);

}  // namespace quillmere::diarization
