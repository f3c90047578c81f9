#include "QuillmereDirect/QuicConnectionState.hpp"

namespace quillmere {

using namespace quic;

void QuicConnectionState::arm() {
    if (ended)
        return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // Passed already: most often the pacer's next time, which a long write pass outlasted
    // before it stopped at the congestion window. Set for a past time, the timer fired at
    // once, at the cost of two settings of the system's timer (each dear on some virtual
    // machines) and a round of the event loop; it is handled here instead, and the write
    // follows. Only once in a row: should the expiry still have passed after that write, the
    // timer takes it, after a round of the event loop.
    if (!handledWhenDue && expiry != UINT64_MAX) {
        const ngtcp2_tstamp ts = now();
        if (expiry <= ts) {
            handledWhenDue = true;
            if (handleExpiry(ts))
                scheduleWrite();
            return;
        }
    }
    handledWhenDue = false;
    // A timer set for the same time or earlier is left as it is: when it fires before anything
    // is due, its handler sets it for what is due then. The expiry moves a little later with
    // nearly every packet sent, and setting the timer anew each time cost a system call and a
    // cancelled wait per write pass.
    if (armedFor <= expiry)
        return;
    armedFor = expiry;
    timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
    timer.async_wait([weak = weak_from_this()](asio::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->ended)
            return;
        self->armedFor = UINT64_MAX;
        const ngtcp2_tstamp ts = now();
        if (ngtcp2_conn_get_expiry(self->conn) <= ts && !self->handleExpiry(ts))
            return;
        self->writeAll();
    });
}

bool QuicConnectionState::handleExpiry(ngtcp2_tstamp ts) {
    if (const int rv = ngtcp2_conn_handle_expiry(conn, ts); rv != 0) {
        fail(rv);
        return false;
    }
    return true;
}

}  // namespace quillmere
