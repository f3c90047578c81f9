#pragma once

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

}  // namespace quillmere::testing
