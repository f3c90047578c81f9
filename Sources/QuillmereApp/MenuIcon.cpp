/*
 * Reduces the application's state to one symbol name: `of` copies the recording flags into a plain
 * comparable value, and `menuIcon` tests the inputs by urgency, the first match winning.
 */
#include "QuillmereApp/MenuIcon.hpp"

namespace quillmere {

MenuIconInputs::Recording MenuIconInputs::of(const LocalRecording& recording) {
    return {recording.state(), recording.micDenied(), recording.micSilent(),
            recording.recordError().has_value()};
}

std::string_view menuIcon(const MenuIconInputs& inputs) {
    if (inputs.startupError)
        return "exclamationmark.triangle";
    // Without local recording, only the start-up error and the processing flag decide.
    if (const auto& r = inputs.recording) {
        if (r->micDenied || r->micSilent || r->hasRecordError)
            return "exclamationmark.triangle";
        if (r->state == LocalRecording::State::recording)
            return "record.circle";
    }
    if (inputs.isProcessing)
        return "text.bubble.fill";
    return "text.bubble";
}

}  // namespace quillmere
