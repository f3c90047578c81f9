#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "QuillmereCapture/Sound/MicSource.hpp"
#include "QuillmereCapture/Sound/PulseConnection.hpp"

namespace quillmere {

/// The microphone as a PulseAudio record stream on the default source, in the source's own
/// rate and channels (float samples). A change of the default source, or the loss of the one in
/// use, is reported once through `onChange`.
class PulseMicSource : public MicSource {
public:
    PulseMicSource() = default;
    ~PulseMicSource() override;

    void start(Deliver deliver, std::function<void()> onChange) override;
    void stop() override;

    /// Frames per delivered buffer that the server is asked for.
    static constexpr std::uint32_t bufferFrames = 4096;

private:
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onStreamState(pa_stream* stream, void* self);
    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* self);
    void changed();

    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    std::string sourceName_;
    std::uint32_t sourceIndex_ = PA_INVALID_INDEX;
    pa_sample_spec spec_{};
    Deliver deliver_;
    std::function<void()> onChange_;
    bool stopping_ = false;  // under the loop's lock
    std::atomic<bool> reported_{false};
};

}  // namespace quillmere
