/*
 * Answers by looking for a microphone problem at the moment of asking; a request repeats that
 * check, asks nobody and calls back before it returns.
 */
#include "QuillmereApp/MicPermission.hpp"

#include "QuillmereCapture/Sound/MicCheck.hpp"

namespace quillmere {

MicPermission::Status SystemMicPermission::status() {
    const auto found = microphoneProblem();
    problem_ = found.value_or(MicProblem::unknown);
    return found ? Status::denied : Status::authorized;
}

void SystemMicPermission::request(std::function<void(bool granted)> answer) {
    const bool granted = status() == Status::authorized;
    if (answer)
        answer(granted);
}

}  // namespace quillmere
