#include "QuillmerePipeline/Pipeline/ProgressThrottle.hpp"

namespace quillmere {

namespace {
constexpr double tolerance = 1e-9;
}

bool ProgressThrottle::shouldPass(double fraction) {
    std::lock_guard guard(lock_);
    // Every comparison with a NaN is false, so a NaN never passes. The tolerance keeps sums of
    // binary fractions (0.2 + 0.01 is a hair below 0.21) from skipping a step.
    const bool passes =
        fraction >= 1.0 || fraction < last_ || fraction - last_ >= step_ - tolerance;
    if (passes)
        last_ = fraction;
    return passes;
}

}  // namespace quillmere
