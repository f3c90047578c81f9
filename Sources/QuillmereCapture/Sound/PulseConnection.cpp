/*
 * Turns PulseAudio's asynchronous calls into blocking ones. A query starts an operation with the
 * lock held and sleeps on the threaded main loop; the loop's thread runs the callback, which fills
 * a result on the caller's stack and signals, and the caller then looks at the state again.
 * `connect` has to succeed first, since it brings up the context and the thread that runs the
 * callbacks. Answers are copied into our own structs, because the library's last only for the
 * callback.
 */
#include "QuillmereCapture/Sound/PulseConnection.hpp"

#include <cstdlib>
#include <stdexcept>

#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere {

namespace {
void signalState(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
void signalStream(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Lives on the stack of the blocked caller. `wait` returns only once the operation is finished or
// cancelled, so no callback writes here later. `found` tells a real answer from an operation that
// ended without one.
template <class T> struct Query {
    pa_threaded_mainloop* loop;
    T result{};
    bool found = false;
};
}  // namespace

PulseConnection::PulseConnection(const char* name) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        throw std::bad_alloc();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
    if (!context_) {
        // The destructor does not run when the constructor throws, so the loop is freed by hand.
        pa_threaded_mainloop_free(loop_);
        throw std::bad_alloc();
    }
    pa_context_set_state_callback(context_, signalState, loop_);
}

PulseConnection::~PulseConnection() {
    if (started_) {
        {
            Lock lock(*this);
            // Cleared before the disconnect, whose state change would otherwise call back in the
            // middle of the teardown.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
        // Outside the lock: this waits for the loop's thread, which needs the lock to finish.
        pa_threaded_mainloop_stop(loop_);
    } else {
        pa_context_disconnect(context_);
    }
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
}

int PulseConnection::connect() {
    // Never start a server of our own: without one, capture fails and says so.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return pa_context_errno(context_);
    if (pa_threaded_mainloop_start(loop_) < 0)
        return PA_ERR_INTERNAL;
    // Set before the wait below, so that the destructor stops the thread even when the connection
    // fails.
    started_ = true;
    Lock lock(*this);
    // A wake-up says only that something changed, so the state is read again each time. The wait
    // gives up the lock only while asleep, so no change slips in between the read and the wait.
    for (;;) {
        auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY)
            return 0;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            int error = pa_context_errno(context_);
            // A bad state without an error code must not come back as 0, which callers take for
            // success.
            return error ? error : PA_ERR_CONNECTIONREFUSED;
        }
        pa_threaded_mainloop_wait(loop_);
    }
}

int PulseConnection::lastError() const { return pa_context_errno(context_); }

bool PulseConnection::wait(pa_operation* operation) {
    if (!operation)
        return false;
    // A lost connection ends the wait too, woken by `signalState`; a reply that never comes would
    // otherwise block forever. True therefore means that the wait is over, and the queries check
    // `found` as well.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
            break;
        pa_threaded_mainloop_wait(loop_);
    }
    // Does nothing to a finished operation; an unfinished one can no longer call back into the
    // caller's stack.
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return true;
}

void PulseConnection::signalDone(pa_context*, int, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

bool PulseConnection::waitReady(pa_stream* stream) {
    // Takes over the stream's state callback and clears it on both ways out, so callers that want
    // their own must set it afterwards.
    pa_stream_set_state_callback(stream, signalStream, loop_);
    for (;;) {
        auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state)) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            return false;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    return true;
}

std::optional<PulseConnection::ServerInfo> PulseConnection::serverInfo() {
    Lock lock(*this);
    Query<ServerInfo> query{loop_};
    auto callback = [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Query<ServerInfo>*>(data);
        if (info) {
            q->found = true;
            q->result.defaultSink = info->default_sink_name ? info->default_sink_name : "";
            q->result.defaultSource = info->default_source_name ? info->default_source_name : "";
        }
        pa_threaded_mainloop_signal(q->loop, 0);
    };
    if (!wait(pa_context_get_server_info(context_, callback, &query)) || !query.found)
        return std::nullopt;
    return query.result;
}

std::optional<PulseConnection::DeviceInfo> PulseConnection::sinkInfo(const std::string& name) {
    Lock lock(*this);
    Query<DeviceInfo> query{loop_};
    auto callback = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* q = static_cast<Query<DeviceInfo>*>(data);
        // The callback runs with eol 0 for an entry, then once with a nonzero eol at the end or on
        // an error. Only that last call wakes the caller; for an unknown name `found` is still
        // false by then.
        if (eol == 0 && info && !q->found) {
            q->found = true;
            q->result.index = info->index;
            q->result.name = info->name ? info->name : "";
            q->result.monitorSource = info->monitor_source_name ? info->monitor_source_name : "";
            q->result.spec = info->sample_spec;
            q->result.map = info->channel_map;
        }
        if (eol != 0)
            pa_threaded_mainloop_signal(q->loop, 0);
    };
    if (!wait(pa_context_get_sink_info_by_name(context_, name.c_str(), callback, &query)) ||
        !query.found)
        return std::nullopt;
    return query.result;
}

std::optional<PulseConnection::DeviceInfo> PulseConnection::sourceInfo(const std::string& name) {
    Lock lock(*this);
    Query<DeviceInfo> query{loop_};
    auto callback = [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<Query<DeviceInfo>*>(data);
        if (eol == 0 && info && !q->found) {
            q->found = true;
            q->result.index = info->index;
            q->result.name = info->name ? info->name : "";
            q->result.spec = info->sample_spec;
            q->result.map = info->channel_map;
        }
        if (eol != 0)
            pa_threaded_mainloop_signal(q->loop, 0);
    };
    if (!wait(pa_context_get_source_info_by_name(context_, name.c_str(), callback, &query)) ||
        !query.found)
        return std::nullopt;
    return query.result;
}

PulseConnection::SinkInputInfo PulseConnection::readSinkInput(const pa_sink_input_info& info) {
    SinkInputInfo result;
    result.index = info.index;
    result.sink = info.sink;
    result.corked = info.corked != 0;
    // The pid is text set by the client and may be missing or unreadable; `pid` then stays empty.
    if (const char* pid = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID))
        if (auto value = numbers::parseInt64(pid))
            result.pid = static_cast<long>(*value);
    return result;
}

std::optional<std::vector<PulseConnection::SinkInputInfo>> PulseConnection::sinkInputs() {
    Lock lock(*this);
    Query<std::vector<SinkInputInfo>> query{loop_};
    auto callback = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto* q = static_cast<Query<std::vector<SinkInputInfo>>*>(data);
        if (eol == 0 && info)
            q->result.push_back(readSinkInput(*info));
        // An empty list is a valid answer, so success is read from the end mark and not from an
        // entry. An error has a negative eol, and the entries gathered before it are thrown away.
        if (eol > 0)
            q->found = true;
        if (eol != 0)
            pa_threaded_mainloop_signal(q->loop, 0);
    };
    if (!wait(pa_context_get_sink_input_info_list(context_, callback, &query)) || !query.found)
        return std::nullopt;
    return query.result;
}

}  // namespace quillmere
