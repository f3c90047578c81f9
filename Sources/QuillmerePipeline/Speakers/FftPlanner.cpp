/*
 * Holds the one process-wide lock, created on first use and thread-safely.
 */
#include "QuillmerePipeline/Speakers/FftPlanner.hpp"

namespace quillmere::diarization {

std::mutex& fftPlannerMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace quillmere::diarization
