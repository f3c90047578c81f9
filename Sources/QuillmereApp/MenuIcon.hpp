#pragma once

#include <optional>
#include <string_view>

#include "QuillmereApp/LocalRecording.hpp"

namespace quillmere {

/// What the menu-bar icon summarises of the application's state.
struct MenuIconInputs {
    bool startupError = false;
    /// Local recording, when it exists.
    struct Recording {
        LocalRecording::State state = LocalRecording::State::stopped;
        bool micDenied = false;
        bool micSilent = false;
        bool hasRecordError = false;
        bool operator==(const Recording&) const = default;
    };
    std::optional<Recording> recording;
    bool isProcessing = false;
    bool operator==(const MenuIconInputs&) const = default;

    /// The recording part as a local recording shows it now.
    static Recording of(const LocalRecording& recording);
};

/// The symbol that the menu-bar icon shows: a warning triangle for a start-up error or a
/// recording problem, before the recording dot, before the busy bubble, before the idle one.
std::string_view menuIcon(const MenuIconInputs& inputs);

}  // namespace quillmere
