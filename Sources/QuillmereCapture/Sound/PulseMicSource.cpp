/*
 * Records the default source as float samples and hands each fragment on as separate channel
 * planes with a start time. `start` makes its blocking queries first, then takes the lock, opens
 * the stream and installs the callbacks, which run on the loop's thread. The end of the stream and
 * the server's events both lead to `changed`, which lets one report through per start. `stop`
 * takes everything down under the lock, so no callback runs once it has returned.
 */
#include "QuillmereCapture/Sound/PulseMicSource.hpp"

#include "QuillmereCapture/Audio/CaptureError.hpp"

namespace quillmere {

PulseMicSource::~PulseMicSource() { stop(); }

void PulseMicSource::start(Deliver deliver, std::function<void()> onChange) {
    stop();
    deliver_ = std::move(deliver);
    onChange_ = std::move(onChange);
    stopping_ = false;
    reported_ = false;
    // Stays local until everything is up, so a throw on the way destroys it and `stop` later finds
    // nothing to undo.
    auto connection = std::make_unique<PulseConnection>("Quillmere");
    if (int error = connection->connect())
        throw CaptureError::coreAudio(CaptureError::soundServerText(error), error);

    auto server = connection->serverInfo();
    if (!server || server->defaultSource.empty())
        throw CaptureError::noMicrophone();
    auto source = connection->sourceInfo(server->defaultSource);
    if (!source || source->spec.rate == 0 || source->spec.channels == 0)
        throw CaptureError::noMicrophone();
    sourceName_ = source->name;
    sourceIndex_ = source->index;
    // Rate and channels follow the device; the sample format is fixed so that `onRead` can read
    // the bytes as floats.
    spec_ = pa_sample_spec{PA_SAMPLE_FLOAT32LE, source->spec.rate, source->spec.channels};

    // Declared after the connection, so a throw frees the lock before the connection's destructor
    // stops the loop. The queries above take the lock themselves.
    PulseConnection::Lock lock(*connection);
    pa_channel_map map = source->map;
    if (!pa_channel_map_compatible(&map, &spec_))
        pa_channel_map_init_auto(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* stream = pa_stream_new(connection->context(), "Quillmere マイク", &spec_, &map);
    if (!stream) {
        int error = connection->lastError();
        throw CaptureError::coreAudio(CaptureError::soundServerText(error), error);
    }
    pa_buffer_attr attr{};
    // All ones leaves the total buffer size to the server. The fragment size sets the rhythm of
    // delivery: 4096 stereo frames of 8 bytes are 32768 bytes, about 85 ms at 48 kHz.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(bufferFrames * pa_frame_size(&spec_));
    // The stream stays on the device it was opened on; when that device goes, the stream ends
    // and the owner is told, so that it can finish the chunk and open the new default.
    if (pa_stream_connect_record(
            stream, sourceName_.c_str(), &attr,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0 ||
        !connection->waitReady(stream)) {
        int error = connection->lastError();
        pa_stream_unref(stream);
        throw CaptureError::coreAudio(CaptureError::soundServerText(error), error);
    }
    stream_ = stream;
    // Installed only now, because `waitReady` uses the state callback for itself and clears it at
    // the end.
    pa_stream_set_read_callback(stream_, onRead, this);
    pa_stream_set_state_callback(stream_, onStreamState, this);
    pa_context_set_subscribe_callback(connection->context(), onEvent, this);
    // Nobody waits for this reply, and giving up the reference does not cancel the request.
    if (pa_operation* op =
            pa_context_subscribe(connection->context(),
                                 static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                     PA_SUBSCRIPTION_MASK_SOURCE),
                                 nullptr, nullptr))
        pa_operation_unref(op);
    // The lock holds the loop's pointer, not the connection object, so it still unlocks properly
    // after this move.
    connection_ = std::move(connection);
}

void PulseMicSource::stop() {
    if (!connection_)
        return;
    {
        PulseConnection::Lock lock(*connection_);
        // Makes `changed` and `onRead` ignore whatever the steps below might still set off.
        stopping_ = true;
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        pa_context_disconnect(connection_->context());
    }
    // Outside the lock, since the destructor waits for the loop's thread to end.
    connection_.reset();
}

void PulseMicSource::changed() {
    // `exchange` sets the mark and returns the old one, so when a removed device also changes the
    // default, only the first of the two triggers passes.
    if (stopping_ || reported_.exchange(true))
        return;
    // Runs on the loop's thread with its lock held. The handler must leave a restart to another
    // thread, because `stop` would wait here for the thread it is called on.
    if (onChange_)
        onChange_();
}

void PulseMicSource::onRead(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseMicSource*>(data);
    const int channels = self->spec_.channels;
    const double rate = self->spec_.rate;
    while (pa_stream_readable_size(stream) > 0) {
        const void* bytes = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0)
            return;
        // A null pointer with a size is a hole in the recording. Nothing is delivered for it, but
        // it must still be dropped, or the next peek would return it again.
        if (bytes && !self->stopping_) {
            const auto* samples = static_cast<const float*>(bytes);
            const auto frames = static_cast<std::int64_t>(size / (sizeof(float) * channels));
            if (frames > 0) {
                AudioBuffer buffer({rate, channels}, frames);
                for (int c = 0; c < channels; ++c) {
                    float* plane = buffer.channel(c);
                    // Samples lie frame by frame: in stereo, frame 3 of channel 1 is at 3 * 2 + 1
                    // = 7.
                    for (std::int64_t i = 0; i < frames; ++i)
                        plane[i] = samples[i * channels + c];
                }
                buffer.setFrameLength(frames);
                // The first sample was heard one buffer's length ago.
                self->deliver_(buffer, Date::now().adding(-static_cast<double>(frames) / rate));
            }
        }
        pa_stream_drop(stream);
    }
}

void PulseMicSource::onStreamState(pa_stream* stream, void* data) {
    auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        static_cast<PulseMicSource*>(data)->changed();
}

void PulseMicSource::onEvent(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* data) {
    auto* self = static_cast<PulseMicSource*>(data);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == self->sourceIndex_) {
        self->changed();
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SERVER)
        return;
    // The event does not say what changed, so the default's name is asked for again. The answer
    // comes by callback, because waiting on the loop's own thread would block the loop.
    auto callback = [](pa_context*, const pa_server_info* info, void* data) {
        auto* self = static_cast<PulseMicSource*>(data);
        if (info && info->default_source_name && self->sourceName_ != info->default_source_name)
            self->changed();
    };
    if (pa_operation* op = pa_context_get_server_info(context, callback, self))
        pa_operation_unref(op);
}

}  // namespace quillmere
