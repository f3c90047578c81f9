#pragma once

#include <functional>

#include "QuillmereCapture/Sound/MicCheck.hpp"

namespace quillmere {

/// Whether this program may use the microphone. Outside a sandbox Linux asks no one, so the
/// system answer is "authorized" as long as there is something to record from; a computer
/// without any capture source answers "denied", which the views show like a refusal.
class MicPermission {
public:
    enum class Status { notDetermined, authorized, denied, restricted };

    virtual ~MicPermission() = default;

    /// The answer as it stands, without asking anybody.
    virtual Status status() = 0;
    /// Asks the user when the answer is not determined yet. `answer` is called once, with
    /// whether the microphone may be used, on any thread (possibly before this returns).
    virtual void request(std::function<void(bool granted)> answer) = 0;
    /// Why the last answer was a refusal, as far as it is known.
    virtual MicProblem problem() const { return MicProblem::unknown; }
};

/// The permission of this system: authorized while the sound server offers a default capture
/// source, denied when there is none or no sound server answers.
class SystemMicPermission : public MicPermission {
public:
    Status status() override;
    void request(std::function<void(bool granted)> answer) override;
    MicProblem problem() const override { return problem_; }

private:
    MicProblem problem_ = MicProblem::unknown;
};

}  // namespace quillmere
