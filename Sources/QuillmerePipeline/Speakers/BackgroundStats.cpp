/*
 * Merges and counts frame statistics held as plain sums, so that groups combine by addition.
 */
#include "QuillmerePipeline/Speakers/BackgroundStats.hpp"

namespace quillmere::diarization {

void BackgroundStats::add(const BackgroundStats& other) {
    if (counts.empty()) {
        *this = other;
        return;
    }
    // Both sides must have the same sizes, since `other` is read by this one's lengths.
    for (std::size_t i = 0; i < counts.size(); ++i)
        counts[i] += other.counts[i];
    for (std::size_t i = 0; i < offsets.size(); ++i)
        offsets[i] += other.offsets[i];
}

double BackgroundStats::frames() const {
    double n = 0;
    for (const float c : counts)
        n += c;
    return n;
}

}  // namespace quillmere::diarization
