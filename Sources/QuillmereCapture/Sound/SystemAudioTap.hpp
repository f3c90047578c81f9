#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"

namespace quillmere {

class SerialQueue;

/// The sound the computer plays, without this process's own playback, converted to the chunk
/// format. Every start begins with a full stop, so a running tap is rebuilt around the
/// then-current default output device.
class SystemAudioTap {
public:
    using Deliver = std::function<void(const AudioBuffer&)>;
    using Listener = std::uint64_t;

    virtual ~SystemAudioTap() = default;

    /// Throws CaptureError after releasing whatever was made; `deliver` runs on the tap's own
    /// queue ("app.quillmere.recorder.system").
    virtual void start(Deliver deliver) = 0;
    /// Releases everything; nothing is delivered after it returns. Does nothing when idle.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

    /// Calls `handler` on `queue` whenever the default output device changes.
    virtual Listener observeDefaultOutput(SerialQueue& queue, std::function<void()> handler) = 0;
    virtual void removeObserver(Listener listener) = 0;

    /// Whether another process plays sound on the default output device now; false when the
    /// sound server cannot tell.
    static bool othersPlayingOutput();
};

}  // namespace quillmere
