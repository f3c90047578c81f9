#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

namespace quillmere {

/// One client connection to the PulseAudio server with a threaded main loop of its own. The
/// blocking queries take the loop's lock themselves and must not be called from the loop's
/// thread (its callbacks); the loop's callbacks run with the lock held.
class PulseConnection {
public:
    explicit PulseConnection(const char* name);
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
    ~PulseConnection();

    /// Connects without ever starting a server; 0 or the PulseAudio error code.
    int connect();
    /// The last error of the connection.
    int lastError() const;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    class Lock {
    public:
        explicit Lock(const PulseConnection& c) : loop_(c.loop_) {
            pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    struct ServerInfo {
        std::string defaultSink;
        std::string defaultSource;
    };
    struct DeviceInfo {
        std::uint32_t index = PA_INVALID_INDEX;
        std::string name;
        std::string monitorSource;  // sinks only
        pa_sample_spec spec{};
        pa_channel_map map{};
    };
    struct SinkInputInfo {
        std::uint32_t index = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        bool corked = false;
        std::optional<long> pid;
    };

    std::optional<ServerInfo> serverInfo();
    std::optional<DeviceInfo> sinkInfo(const std::string& name);
    std::optional<DeviceInfo> sourceInfo(const std::string& name);
    std::optional<std::vector<SinkInputInfo>> sinkInputs();

    /// Waits, with the lock held, until `operation` is done; false when it could not start.
    bool wait(pa_operation* operation);
    /// A success callback for operations that report only success: it wakes `wait`.
    static void signalDone(pa_context* context, int success, void* loop);

    /// Waits, with the lock held, until a stream is ready or has failed; true when ready.
    bool waitReady(pa_stream* stream);

    static SinkInputInfo readSinkInput(const pa_sink_input_info& info);

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
};

}  // namespace quillmere
