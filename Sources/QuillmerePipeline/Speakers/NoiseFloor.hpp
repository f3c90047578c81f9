#pragma once

#include <cstdint>
#include <vector>

namespace quillmere::diarization {

/// The level of a recording's noise, read from the levels of its frames (as `Levels` keeps
/// them). Steady noise fills every pause to one level, so the fifth of the frames that are
/// quietest sit at it. A room's echo fills the pauses too, but dies away in them: there the
/// quietest fifth reads the echo's tails, while the quietest frames lie far below, at what
/// the room really holds when nobody speaks.
struct NoiseFloor {
    /// The share of the frames, from the quietest, whose level is taken as the pauses'.
    static constexpr double pauseShare = 0.2;
    /// The share, from the quietest, of the frames that hold any sound at all (digital silence,
    /// as from a muted input or a padded file, aside): the quiet end of what was recorded.
    static constexpr double quietShare = 0.05;

    /// The pauses' level, but at most `steadyDecibels` above the quiet end of the sound: pauses
    /// that vary by more than that from one to the next are no steady noise. The lowest level
    /// `Levels` holds when there are no frames.
    static float level(const std::vector<std::uint8_t>& levels, double steadyDecibels);
};

}  // namespace quillmere::diarization
