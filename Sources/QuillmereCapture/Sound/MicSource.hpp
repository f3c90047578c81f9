#pragma once

#include <functional>
#include <memory>

#include "QuillmereCapture/Audio/AudioBuffer.hpp"
#include "QuillmereCore/System/Date.hpp"

namespace quillmere {

/// The microphone: the default input device of the sound server, in the device's own rate and
/// channel count. A source is started once; the recorder makes a new one for every start.
class MicSource {
public:
    using Deliver = std::function<void(const AudioBuffer&, Date)>;

    virtual ~MicSource() = default;

    /// Starts capture. `deliver` gets a copy of every captured buffer with the time of its first
    /// sample, on the capture thread of the sound server; `onChange` is called (on that thread
    /// too) when the default input device changes or the device in use goes away. Throws
    /// CaptureError::noMicrophone when there is no usable input device, or the server's error.
    virtual void start(Deliver deliver, std::function<void()> onChange) = 0;
    /// Stops capture; nothing is delivered after it returns.
    virtual void stop() = 0;

    /// Makes sources for the recorder.
    using Factory = std::function<std::unique_ptr<MicSource>()>;
};

}  // namespace quillmere
