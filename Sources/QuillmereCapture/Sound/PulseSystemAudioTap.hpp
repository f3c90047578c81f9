#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "QuillmereCapture/Sound/SystemAudioTap.hpp"
#include "QuillmereCore/System/SerialQueue.hpp"

namespace quillmere {

/// The computer's sound through PulseAudio: one record stream per sink input of another
/// process on the default sink, each taken from the sink's monitor, mixed and converted to the
/// chunk format. New and removed sink inputs are followed while it runs; this process's own
/// playback is never recorded.
class PulseSystemAudioTap : public SystemAudioTap {
public:
    PulseSystemAudioTap();
    ~PulseSystemAudioTap() override;

    void start(Deliver deliver) override;
    void stop() override;
    bool isRunning() const override;

    Listener observeDefaultOutput(SerialQueue& queue, std::function<void()> handler) override;
    void removeObserver(Listener listener) override;

    /// The name of the current default sink; throws CaptureError when there is none.
    static std::string defaultOutputUID();

    struct Session;
    struct Observer;

private:
    SerialQueue queue_;
    std::shared_ptr<Session> session_;
    std::mutex observersLock_;
    std::map<Listener, std::unique_ptr<Observer>> observers_;
    Listener nextListener_ = 1;
};

}  // namespace quillmere
