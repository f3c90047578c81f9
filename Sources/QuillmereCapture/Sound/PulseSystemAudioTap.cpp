/*
 * Captures what other programs play on the default sink by opening one monitor stream per sink
 * input and summing them. The loop's thread copies each fragment and posts it to the tap's queue,
 * where the mixer aligns the streams, resamples the sum and delivers it. `start` subscribes to
 * events before it lists the inputs, so one that appears in between is not missed. `stop` shuts
 * the mixer's gate, removes the callbacks and then drains the queue. The default-sink observers
 * and the one-off playback check use connections of their own.
 */
#include "QuillmereCapture/Sound/PulseSystemAudioTap.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <unistd.h>
#include <vector>

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Audio/Resampler.hpp"
#include "QuillmereCapture/Sound/PulseConnection.hpp"

namespace quillmere {

namespace {

/// Lays the sound of several monitor streams over each other. The streams run on the same
/// sink clock but deliver in their own rhythm, so each writes at its own position and what all
/// have written is handed on; a stream that falls more than a quarter second behind the others
/// is moved up rather than holding everyone back. Lives on the tap's queue.
class Mixer {
public:
    Mixer(AudioFormat format, SystemAudioTap::Deliver deliver)
        : format_(format), resampler_(format), deliver_(std::move(deliver)),
          maxLag_(static_cast<std::int64_t>(format.sampleRate / 4)) {}

    // Cleared by `stop` on the caller's thread while the queue may be mixing, hence atomic.
    std::atomic<bool> active{true};

    // Adds samples at the stream's own position instead of appending them, so that simultaneous
    // sound is summed. In mono with `base_` at 100, a stream at 130 that brings 50 frames needs
    // room for 80, fills offsets 30 to 79 and moves on to 180.
    void add(std::uint32_t stream, const std::vector<float>& interleaved) {
        const int channels = format_.channelCount;
        const auto frames = static_cast<std::int64_t>(interleaved.size()) / channels;
        // A new stream starts at the oldest frame not yet handed on; a known one keeps its place.
        auto [it, fresh] = positions_.try_emplace(stream, base_);
        std::int64_t& pos = it->second;
        // Frames before `base_` have already left the buffer, and a lower position would give a
        // negative offset.
        pos = std::max(pos, base_);
        const std::int64_t end = pos + frames;
        const auto needed = static_cast<std::size_t>((end - base_) * channels);
        // New room is filled with silence to add onto. The buffer is not cut when it is longer, as
        // another stream may have written further ahead.
        if (held_.size() < needed)
            held_.resize(needed, 0.0f);
        const auto start = static_cast<std::size_t>((pos - base_) * channels);
        for (std::size_t i = 0; i < interleaved.size(); ++i)
            held_[start + i] += interleaved[i];
        pos = end;
        emit();
    }

    // The stream taken out may have been the one holding the others back, so whatever is now
    // complete goes out at once. A second removal of the same input finds nothing to erase;
    // `onState` and `removeStream` can both post one.
    void remove(std::uint32_t stream) {
        positions_.erase(stream);
        emit();
    }

private:
    // Hands on the frames up to the lowest position, since the slowest stream may still add sound
    // after it. With `base_` at 0, streams at 20000 and 5000 and a limit of 12000, 20000 - 12000 =
    // 8000 beats 5000: 8000 frames go out and the slow stream is moved up to 8000.
    void emit() {
        const int channels = format_.channelCount;
        const std::int64_t heldEnd = base_ + static_cast<std::int64_t>(held_.size()) / channels;
        // With no stream left nobody can add to the held sound, so all of it goes out.
        std::int64_t upTo = heldEnd;
        if (!positions_.empty()) {
            std::int64_t lowest = heldEnd, highest = base_;
            for (auto& [_, pos] : positions_) {
                lowest = std::min(lowest, pos);
                highest = std::max(highest, pos);
            }
            upTo = std::max(lowest, highest - maxLag_);
        }
        const std::int64_t frames = upTo - base_;
        // This is the usual result while one stream within the limit still stands at `base_`.
        if (frames <= 0)
            return;
        AudioBuffer buffer(format_, frames);
        for (int c = 0; c < channels; ++c) {
            float* plane = buffer.channel(c);
            for (std::int64_t i = 0; i < frames; ++i)
                plane[i] = held_[static_cast<std::size_t>(i * channels + c)];
        }
        buffer.setFrameLength(frames);
        // The erase and the new `base_` belong together: the first held sample must stay the one
        // of frame `base_`.
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(frames * channels));
        base_ = upTo;
        for (auto& [_, pos] : positions_)
            pos = std::max(pos, base_);
        // `stop` may have cleared the flag while this cycle was being mixed; its sound is then
        // dropped.
        if (!active)
            return;
        // The catch covers the receiver as well as the converter, so a standard exception from
        // either stays inside this work item.
        try {
            if (auto converted = resampler_.convert(buffer))
                deliver_(*converted);
        } catch (const std::exception&) {
            // A cycle that cannot be converted is lost; the next one is tried afresh.
        }
    }

    AudioFormat format_;
    Resampler resampler_;
    SystemAudioTap::Deliver deliver_;
    // A quarter of a second in frames, 12000 at 48 kHz.
    std::int64_t maxLag_;
    // Frame number of the first held frame, on the same count as the stream positions.
    std::int64_t base_ = 0;
    // Interleaved sums waiting to be handed on. They grow at the back and are used up at the
    // front, which suits a deque.
    std::deque<float> held_;
    // The next frame each stream will write, by sink input index. `emit` leaves none below
    // `base_`.
    std::map<std::uint32_t, std::int64_t> positions_;
};

long ownPid() { return static_cast<long>(getpid()); }

}  // namespace

// Holds what one run of the tap needs. PulseAudio's callbacks carry plain pointers to the session
// or its tags, so `stop` must clear them under the lock before the session goes away.
struct PulseSystemAudioTap::Session {
    PulseConnection connection{"Quillmere"};
    SerialQueue* queue = nullptr;
    std::uint32_t sinkIndex = PA_INVALID_INDEX;
    std::string monitorSource;
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::shared_ptr<Mixer> mixer;
    std::map<std::uint32_t, pa_stream*> streams;  // under the loop's lock
    bool stopping = false;                        // under the loop's lock

    // A stream callback gets a single pointer but needs both the session and the input. Tags are
    // allocated one by one, so their addresses hold while the map changes, and each must outlive
    // the callbacks set on its stream.
    struct StreamTag {
        Session* session;
        std::uint32_t input;
    };
    std::map<std::uint32_t, std::unique_ptr<StreamTag>> tags;

    // Our own inputs are left out so that the program does not record itself. An input without a
    // pid counts as somebody else's, since an empty optional is unequal to any number.
    bool wanted(const PulseConnection::SinkInputInfo& input) const {
        return input.sink == sinkIndex && input.pid != ownPid();
    }

    /// With the lock held. False when the stream could not be set up.
    bool addStream(std::uint32_t input) {
        // An input that already has a stream counts as success, because the listing and an event
        // can both report it.
        if (stopping || streams.count(input))
            return true;
        pa_stream* stream = pa_stream_new(connection.context(), "Quillmere", &spec, &map);
        if (!stream)
            return false;
        // Narrows the recording to this one input; the sink's monitor would otherwise give the
        // whole mix, our own sound included. It has to be set before the stream is connected.
        pa_stream_set_monitor_stream(stream, input);
        auto tag = std::make_unique<StreamTag>(StreamTag{this, input});
        pa_stream_set_read_callback(stream, onRead, tag.get());
        pa_stream_set_state_callback(stream, onState, tag.get());
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // Asks for 20 ms per fragment: 960 frames at 48 kHz, in stereo 7680 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
        // Only sends the request. Callers run on the loop's thread, where waiting for the stream
        // to get ready would block the thread that makes it so; a later failure arrives through
        // `onState`.
        if (pa_stream_connect_record(stream, monitorSource.c_str(), &attr,
                                     static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                                    PA_STREAM_DONT_MOVE)) < 0) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            return false;
        }
        // Entered only after the request went out, so a stream that failed above leaves no entry
        // behind.
        streams[input] = stream;
        tags[input] = std::move(tag);
        return true;
    }

    /// With the lock held.
    void removeStream(std::uint32_t input) {
        auto it = streams.find(input);
        if (it == streams.end())
            return;
        // The callbacks go first: the disconnect changes the stream's state, and the tag they
        // point to is freed below.
        pa_stream_set_read_callback(it->second, nullptr, nullptr);
        pa_stream_set_state_callback(it->second, nullptr, nullptr);
        pa_stream_disconnect(it->second);
        pa_stream_unref(it->second);
        streams.erase(it);
        tags.erase(input);
        // Posted behind the samples already on the queue, so those are still mixed before the
        // position is dropped.
        post([input](Mixer& mixer) { mixer.remove(input); });
    }

    template <class F> void post(F work) {
        // The task holds the shared mixer and not the session, so it may run after the session is
        // gone. The flag is read when the task runs, which turns work queued before `stop` into
        // nothing.
        queue->post([mixer = mixer, work] {
            if (mixer->active)
                work(*mixer);
        });
    }

    static void onRead(pa_stream* stream, std::size_t, void* data) {
        auto* tag = static_cast<StreamTag*>(data);
        Session* self = tag->session;
        while (pa_stream_readable_size(stream) > 0) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0)
                return;
            if (bytes && !self->stopping) {
                const auto* samples = static_cast<const float*>(bytes);
                // The bytes are valid only until the drop below, while the mixing happens later on
                // the queue.
                std::vector<float> copy(samples, samples + size / sizeof(float));
                const std::uint32_t input = tag->input;
                self->post(
                    [input, copy = std::move(copy)](Mixer& mixer) { mixer.add(input, copy); });
            }
            pa_stream_drop(stream);
        }
    }

    static void onState(pa_stream* stream, void* data) {
        auto* tag = static_cast<StreamTag*>(data);
        auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            // The input went away; its removal event tidies the stream up. Until then the mix
            // must not wait for it.
            const std::uint32_t input = tag->input;
            tag->session->post([input](Mixer& mixer) { mixer.remove(input); });
        }
    }

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                        void* data) {
        auto* self = static_cast<Session*>(data);
        if (self->stopping)
            return;
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT)
            return;
        // A removed input can no longer be looked up, so its index has to do. For an input that
        // was not captured, `removeStream` finds nothing.
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->removeStream(index);
            return;
        }
        // A new input, or one that may have moved to or from our sink.
        auto callback = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
            auto* self = static_cast<Session*>(data);
            if (eol != 0 || !info || self->stopping)
                return;
            auto input = PulseConnection::readSinkInput(*info);
            // An input that moved to another sink loses its stream, and one that stayed keeps the
            // stream it has. Unlike in `start`, an input that cannot be added is passed over and
            // the others go on.
            if (self->wanted(input))
                self->addStream(input.index);
            else
                self->removeStream(input.index);
        };
        // The loop's thread must not wait for the answer. `stop` can come before it, so the
        // callback looks at `stopping` again.
        if (pa_operation* op = pa_context_get_sink_input_info(context, index, callback, self))
            pa_operation_unref(op);
    }
};

// Watches the name of the default sink on a connection of its own, independent of any capture.
struct PulseSystemAudioTap::Observer {
    PulseConnection connection{"Quillmere"};
    SerialQueue* queue = nullptr;
    std::function<void()> handler;
    std::string sink;  // under the loop's lock

    static void onEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t,
                        void* data) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER)
            return;
        auto callback = [](pa_context*, const pa_server_info* info, void* data) {
            auto* self = static_cast<Observer*>(data);
            std::string sink = info && info->default_sink_name ? info->default_sink_name : "";
            // Server events come for other changes too, such as a new default source; those end
            // here.
            if (!info || sink == self->sink)
                return;
            self->sink = sink;
            // Posted and not called, so the handler is free to use blocking calls, which the
            // loop's thread could not make.
            self->queue->post(self->handler);
        };
        if (pa_operation* op = pa_context_get_server_info(context, callback, data))
            pa_operation_unref(op);
    }
};

PulseSystemAudioTap::PulseSystemAudioTap() : queue_("app.quillmere.recorder.system") {}

PulseSystemAudioTap::~PulseSystemAudioTap() {
    // Session callbacks post to `queue_`, so the capture must end before the members are
    // destroyed.
    stop();
    std::lock_guard guard(observersLock_);
    observers_.clear();
}

std::string PulseSystemAudioTap::defaultOutputUID() {
    PulseConnection connection("Quillmere");
    if (int error = connection.connect())
        throw CaptureError::coreAudio("出力の機器が見つかりません", error);
    auto server = connection.serverInfo();
    if (!server)
        throw CaptureError::coreAudio("出力の機器が見つかりません", connection.lastError());
    // An empty name is a proper answer from the server and no failed call, hence the error code 0.
    if (server->defaultSink.empty())
        throw CaptureError::coreAudio("出力の機器が見つかりません", 0);
    // PulseAudio looks sinks up by name, so the name serves as the identifier.
    return server->defaultSink;
}

void PulseSystemAudioTap::start(Deliver deliver) {
    stop();
    auto session = std::make_shared<Session>();
    session->queue = &queue_;
    try {
        PulseConnection& connection = session->connection;
        if (int error = connection.connect())
            throw CaptureError::coreAudio("このコンピュータから出る音を取る録音の流れを作れません",
                                          error);
        auto server = connection.serverInfo();
        if (!server)
            throw CaptureError::coreAudio("出力の機器が見つかりません", connection.lastError());
        if (server->defaultSink.empty())
            throw CaptureError::coreAudio("出力の機器が見つかりません", 0);
        auto sink = connection.sinkInfo(server->defaultSink);
        if (!sink || sink->monitorSource.empty())
            throw CaptureError::coreAudio("出力の機器の UID を読めません", connection.lastError());
        // The mixer divides by the channel count, so a zero must not get past this point.
        if (sink->spec.rate == 0 || sink->spec.channels == 0 ||
            !pa_channels_valid(sink->spec.channels))
            throw CaptureError::format("タップの形式が分かりません");
        session->sinkIndex = sink->index;
        session->monitorSource = sink->monitorSource;
        // Floats, whatever the sink itself uses: the server converts, and the mixer can simply add
        // samples.
        session->spec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, sink->spec.rate, sink->spec.channels};
        session->map = sink->map;
        if (!pa_channel_map_compatible(&session->map, &session->spec))
            pa_channel_map_init_auto(&session->map, session->spec.channels, PA_CHANNEL_MAP_DEFAULT);
        session->mixer = std::make_shared<Mixer>(
            AudioFormat{static_cast<double>(sink->spec.rate), sink->spec.channels},
            std::move(deliver));

        // Taken inside the `try`, so it is free again when the catch block calls `stop`.
        PulseConnection::Lock lock(connection);
        // The handler is in place before the subscription is asked for, so no event arrives
        // without a receiver.
        pa_context_set_subscribe_callback(connection.context(), Session::onEvent, session.get());
        if (!connection.wait(pa_context_subscribe(connection.context(),
                                                  PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                                  PulseConnection::signalDone, connection.loop())))
            throw CaptureError::coreAudio("このコンピュータから出る音を読み始められません",
                                          connection.lastError());
        // Carries the outcome out of the callback: a single wanted input that cannot be captured
        // makes the whole start fail.
        struct Listing {
            Session* session;
            bool failed = false;
        } listing{session.get()};
        auto callback = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
            auto* l = static_cast<Listing*>(data);
            if (eol == 0 && info) {
                auto input = PulseConnection::readSinkInput(*info);
                if (l->session->wanted(input) && !l->session->addStream(input.index))
                    l->failed = true;
            }
            if (eol != 0)
                pa_threaded_mainloop_signal(l->session->connection.loop(), 0);
        };
        // A list without any wanted input is no failure; the tap then runs and picks up the first
        // one by its event.
        if (!connection.wait(
                pa_context_get_sink_input_info_list(connection.context(), callback, &listing)) ||
            listing.failed)
            throw CaptureError::coreAudio("このコンピュータから出る音を読み始められません",
                                          connection.lastError());
    } catch (...) {
        // Handing the half-built session to `stop` gives a failed start the same teardown as a
        // running tap, streams already opened included.
        session_ = session;
        stop();
        throw;
    }
    session_ = session;
}

void PulseSystemAudioTap::stop() {
    // Moved out first, so a second `stop` returns at once, while the local reference keeps the
    // session alive to the end.
    auto session = std::move(session_);
    session_.reset();
    if (!session)
        return;
    // The gate shuts before the streams come down, so queued tasks do nothing in the meantime. The
    // mixer is null when `start` failed before the sink's format was known.
    if (session->mixer)
        session->mixer->active = false;
    {
        PulseConnection::Lock lock(session->connection);
        session->stopping = true;
        pa_context_set_subscribe_callback(session->connection.context(), nullptr, nullptr);
        // `removeStream` is not used here: it would erase from the map being walked and post
        // removals to a mixer already shut.
        for (auto& [input, stream] : session->streams) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        session->streams.clear();
        pa_context_disconnect(session->connection.context());
    }
    // A cycle already on its way finishes before `stop` returns; none starts after.
    queue_.sync([] {});
}

bool PulseSystemAudioTap::isRunning() const { return session_ != nullptr; }

SystemAudioTap::Listener PulseSystemAudioTap::observeDefaultOutput(SerialQueue& queue,
                                                                   std::function<void()> handler) {
    auto observer = std::make_unique<Observer>();
    observer->queue = &queue;
    observer->handler = std::move(handler);
    // Without a server nothing can change; the listener still exists so it can be removed.
    if (observer->connection.connect() == 0) {
        if (auto server = observer->connection.serverInfo()) {
            PulseConnection::Lock lock(observer->connection);
            // Recorded before the subscription, so the first event has a name to compare with;
            // otherwise an unrelated change would call the handler.
            observer->sink = server->defaultSink;
            pa_context_set_subscribe_callback(observer->connection.context(), Observer::onEvent,
                                              observer.get());
            observer->connection.wait(
                pa_context_subscribe(observer->connection.context(), PA_SUBSCRIPTION_MASK_SERVER,
                                     PulseConnection::signalDone, observer->connection.loop()));
        }
    }
    std::lock_guard guard(observersLock_);
    // Ids count upwards and are not handed back on removal, so an old id does not reach a newer
    // observer.
    Listener id = nextListener_++;
    observers_[id] = std::move(observer);
    return id;
}

void PulseSystemAudioTap::removeObserver(Listener listener) {
    // Taken out of the map under the lock but destroyed after it is released, since the destructor
    // waits for a thread and other callers should not wait with it.
    std::unique_ptr<Observer> observer;
    {
        std::lock_guard guard(observersLock_);
        auto it = observers_.find(listener);
        if (it == observers_.end())
            return;
        observer = std::move(it->second);
        observers_.erase(it);
    }
    {
        PulseConnection::Lock lock(observer->connection);
        // `sink` and `handler` are destroyed before the connection, so events must stop first. The
        // disconnect also drops a name query still under way.
        pa_context_set_subscribe_callback(observer->connection.context(), nullptr, nullptr);
        pa_context_disconnect(observer->connection.context());
    }
}

// A step that fails answers false, so that result also covers a server that cannot be reached. No
// sound is measured: an input that is not corked counts as playing even when it is silent.
bool SystemAudioTap::othersPlayingOutput() {
    PulseConnection connection("Quillmere");
    if (connection.connect() != 0)
        return false;
    auto server = connection.serverInfo();
    if (!server || server->defaultSink.empty())
        return false;
    // Inputs refer to their sink by index while the server gives the default by name, so the sink
    // is looked up to get from one to the other.
    auto sink = connection.sinkInfo(server->defaultSink);
    if (!sink)
        return false;
    auto inputs = connection.sinkInputs();
    if (!inputs)
        return false;
    return std::any_of(inputs->begin(), inputs->end(), [&](const auto& input) {
        return input.sink == sink->index && !input.corked && input.pid != ownPid();
    });
}

}  // namespace quillmere
