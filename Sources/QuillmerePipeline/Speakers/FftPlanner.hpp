#pragma once

#include <mutex>

namespace quillmere::diarization {

/// FFTW's planner may not be called from two threads at once (executing a plan may): every
/// plan the speaker work makes or destroys is made under this lock.
std::mutex& fftPlannerMutex();

}  // namespace quillmere::diarization
