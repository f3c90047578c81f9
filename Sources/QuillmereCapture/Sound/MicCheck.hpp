#pragma once

#include <optional>

namespace quillmere {

/// Why the microphone cannot be used. `unknown` stands where the reason was not found out
/// (a permission answer of a test, a refusal without a probe).
enum class MicProblem { unknown, noSoundServer, noInputDevice };

/// What keeps the sound server's default capture source from use here: no sound server answers,
/// or it offers no input device. None when the microphone can be used.
std::optional<MicProblem> microphoneProblem();

/// The line shown for a microphone that cannot be used: what is wrong and what to do.
const char* micProblemText(MicProblem problem);

}  // namespace quillmere
