#pragma once

#include <mutex>

namespace quillmere {

/// Keeps an engine's progress reports down to steps worth showing. One per engine run or
/// diarization; its callers may be on any thread.
class ProgressThrottle {
public:
    explicit ProgressThrottle(double step = 0.01) : step_(step) {}

    /// Whether `fraction` is worth reporting: it reached 1, went back (a new phase began), or
    /// moved at least `step` past the last one let through. A fraction let through becomes the
    /// new mark; anything else, a NaN included, is dropped. The first report always passes.
    bool shouldPass(double fraction);

private:
    std::mutex lock_;
    double last_ = -1.0;
    double step_;
};

}  // namespace quillmere
