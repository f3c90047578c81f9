#pragma once

#include <cstdint>
#include <vector>

#include <asio.hpp>

#include "QuillmereDirect/QuicEndpoint.hpp"

namespace quillmere {

/// What a local connection sent on a stream that the peer has not shown to have, kept so that
/// the same bytes can go out again on a new connection when the first one turns out stale.
struct SpliceReplay {
    std::vector<std::uint8_t> bytes;
    bool inputEnded = false;  // the local side had half-closed, too
};

/// Copies both ways between a TCP connection and a stream, up to 256 KiB at a time, until
/// both directions have ended: TCP's end of input finishes the stream, the stream's end
/// half-closes TCP, so answers still flow back after a half-close. When the stream fails (the
/// connection ended, the peer reset it) the TCP side stops too.
///
/// With `replay`: the result says whether the stream failed before the peer confirmed it. Then
/// nothing reached the peer, the TCP connection is untouched (still open; every byte it sent,
/// which the stream still held unacknowledged, is now in `replay`), and the caller may
/// carry it on a new stream, which first gets the kept bytes. Without `replay` the result is
/// always false.
asio::awaitable<bool> splice(asio::ip::tcp::socket& tcp, QuicStream& stream,
                             SpliceReplay* replay = nullptr);

}  // namespace quillmere
