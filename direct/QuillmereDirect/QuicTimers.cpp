#include "QuillmereDirect/QuicConnectionState.hpp"

namespace quillmere {

using namespace quic;

void QuicConnectionState::arm() {
    if (ended)
        return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == armedFor)
        return;
    armedFor = expiry;
    if (expiry == UINT64_MAX) {
        timer.cancel();
        return;
    }
    timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
    timer.async_wait([weak = weak_from_this()](asio::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->ended)
            return;
        self->armedFor = UINT64_MAX;
        const int rv = ngtcp2_conn_handle_expiry(self->conn, now());
        if (rv != 0) {
            self->fail(rv);
            return;
        }
        self->writeAll();
    });
}

}  // namespace quillmere
