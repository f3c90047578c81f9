#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quillmere::testing {

/// What one raced child did: whether it exited with 0, and the text its work answered.
struct RaceAnswer {
    bool succeeded = false;
    std::string answer;
};

/// Forks `processes` children that all wait at one gate and then run `work` (given the child's
/// index) at the same moment, as processes starting together on one data root do. A child
/// whose work throws prints the error and exits with 1. Returns the children's answers in
/// order, after every child has ended.
std::vector<RaceAnswer> raceInChildren(int processes,
                                       const std::function<std::string(int index)>& work);

/// Forks a child that runs `work` and kills it (SIGKILL, by pid) `pause` after the work has
/// called the `ready` it is given (once its set-up is done and what is to be cut begins), as a
/// crash or a power loss would cut it anywhere; what `work` throws is ignored. Returns once the
/// child is gone: true when it was forked, killed and reaped.
bool killMidway(const std::function<void(const std::function<void()>& ready)>& work,
                std::chrono::microseconds pause);

}  // namespace quillmere::testing
