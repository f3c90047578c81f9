#pragma once

#include <mutex>
#include <optional>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// Remembers when capture of the computer's own sound started and when it last held a
/// non-zero sample. Thread-safe.
class SoundClock {
public:
    void start(Date now);
    void stop();
    /// Marks `now` as sounding when the buffer has a frame whose value is not zero.
    void note(const AudioBuffer& buffer, Date now);
    /// Absent while stopped; else `now` minus the later of the start and the last sound.
    std::optional<double> silentSeconds(Date now) const;

private:
    mutable std::mutex lock_;
    std::optional<Date> since_;
    std::optional<Date> last_;
};

}  // namespace quillmere
