#pragma once

#include <filesystem>
#include <functional>

namespace quillmere {

/// Brings a library written by an older build to the current form before an application opens
/// it. Moving the full-text rows of a library of years takes seconds, so a window shows how far
/// it has come while it runs.
struct LibraryUpgrade {
    /// What the upgrade runs on its own thread: `Schema::migrate` on the file, reporting its
    /// progress (0 … 1).
    using Work = std::function<void(const std::function<void(double)>& progress)>;

    /// Does nothing when the file does not exist, cannot be read or is already current.
    /// Otherwise upgrades it with a progress window (shown only when the upgrade takes longer than
    /// half a second) and returns when it has ended. A failure is left for the application's
    /// own open to find and report, which tries the same upgrade again. False when the
    /// application was asked to quit while the upgrade ran (it still ran to its end first): the
    /// caller then quits.
    static bool run(const std::filesystem::path& database);

    /// `run`'s window around any work (what it throws is dropped): for tests.
    static bool runWithWindow(const Work& work, int showAfterMs = 500);
};

}  // namespace quillmere
