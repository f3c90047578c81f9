#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCapture/Sound/MicCheck.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereSender/Sender.hpp"
#include "QuillmereSender/WatchAlerts.hpp"
#include "QuillmereSender/WatchSettings.hpp"

namespace quillmere {

/// The recorder's side of the watch alerts that needs no model: which facts become the
/// observation handed to the rules, and the stored form of the times each kind was last shown.
namespace WatchCheck {

/// The settings key of the last-shown times.
inline constexpr std::string_view shownKey = "recorder_notify_shown";

inline constexpr std::string_view micDeniedText =
    "マイクを使えません（サウンドサーバーにつながらないか、入力装置がありません）";
inline constexpr std::string_view micSilentText =
    "マイクの音が 0 のまま続いています（消音か、別のマイクが選ばれているかもしれません）";
/// Silence of the recorded system sound counts only from this many seconds on.
inline constexpr double systemSilentAfter = 30;

/// What the model knows when it checks.
struct Facts {
    bool micDenied = false;
    MicProblem micProblem = MicProblem::unknown;
    bool micSilent = false;
    bool recording = false;  // the capture state is recording (not paused, not stopped)
    std::optional<Sender::Status> status = std::nullopt;
    bool includeSystemAudio = false;
    bool hasRecorder = false;  // a capture engine exists
    bool soundSettingsOpenable = true;  // a program opens the desktop's sound settings
};

/// The observation of one check. `silentSeconds` reads the system-audio clock (absent when it
/// never started) and `othersPlaying` asks the sound server whether another process plays
/// sound; each is called only when the system-audio rule needs it, so that a check does not
/// walk the process list while the system sound is not recorded or its kind is off.
WatchAlerts::Observation observe(const Facts& facts, const WatchSettings& settings,
                                 const std::function<std::optional<double>()>& silentSeconds,
                                 const std::function<bool()>& othersPlaying);

/// One compact JSON object of kind names and seconds since 1970 ({"micSilent":1700000000.5}).
/// "{}" when encoding fails.
std::string encodeShown(const std::map<WatchAlerts::Kind, Date>& shown);

/// The map of an `encodeShown` text. Absent text, text that is not a JSON object of numbers
/// (one member of another type spoils all) gives an empty map; unknown kind names are skipped.
std::map<WatchAlerts::Kind, Date> decodeShown(const std::optional<std::string>& text);

}  // namespace WatchCheck

}  // namespace quillmere
