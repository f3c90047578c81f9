#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "QuillmereCore/Date.hpp"
#include "QuillmereTransfer/BoxHTTP.hpp"
#include "QuillmereTransfer/BoxService.hpp"
#include "QuillmereTransfer/Bytes.hpp"
#include "QuillmereTransfer/Card.hpp"

namespace quillmere {

class BonjourAdvertiser;
class SerialQueue;

/// The library's HTTP/1.1 server. It accepts TCP connections on one port (IPv6 and IPv4), reads
/// exactly one request per connection, hands it to the router and writes the router's answer
/// back before closing the connection. It knows nothing of routes, signatures or envelopes.
///
/// Everything runs on one serial queue of its own ("app.quillmere.boxserver"): accepting, every
/// read, parsing, the router call and the replies. Requests are therefore handled one at a
/// time. Releasing the server closes its listener and every open connection.
class BoxServer {
public:
    /// What the bytes received so far on a connection amount to.
    struct Parsed {
        enum class Kind { bad, request, incomplete };
        Kind kind = Kind::incomplete;
        int status = 0;            // bad: the status to answer with
        std::string message;       // bad: the "error" text of the answer
        BoxHTTP::Request request;  // request: the complete request

        static Parsed bad(int status, std::string message);
        static Parsed complete(BoxHTTP::Request request);
        static Parsed incomplete();
        bool operator==(const Parsed&) const = default;
    };

    /// Whether the signature headers of a PUT (its head only, the body not yet read) name a sender
    /// the library has approved. A PUT for which this says no is answered 401 without its body
    /// being read, so that strangers cannot make the library buffer large uploads.
    using SenderCheck = std::function<bool(const BoxHTTP::Request& head)>;

    /// Bounds on what strangers can make the server hold.
    struct Limits {
        /// From the accepted connection to the end of its header block.
        std::chrono::milliseconds headerTime{30'000};
        /// Longest pause in the body's arrival, and in the peer's taking of the answer.
        std::chrono::milliseconds progressTime{30'000};
        /// After the answer: how long unread bytes of the peer are still taken and dropped
        /// before the connection closes, so that the peer can read the answer first.
        std::chrono::milliseconds lingerTime{2'000};
        /// Open connections; a further one is closed as soon as it is accepted.
        std::size_t maxConnections = 512;
        /// Bytes held for requests of all connections together; a request whose announced size
        /// does not fit is answered 503. Room for two requests of the largest size by default.
        std::size_t maxBuffered = 2 * (static_cast<std::size_t>(BoxHTTP::maxEnvelope) + 16'385);
    };

    struct Options {
        Limits limits;
        /// Empty: a sender is approved when the router's `approved` function knows it.
        SenderCheck senderCheck;
        /// Empty: the Avahi client, made when advertising is first asked for.
        std::shared_ptr<BonjourAdvertiser> advertiser;
        /// The time handed to the router with each request.
        std::function<Date()> clock;
    };

    /// What the server holds right now, for checks and load figures.
    struct Statistics {
        std::size_t openConnections = 0;
        std::size_t bufferedBytes = 0;
        std::size_t peakBufferedBytes = 0;
        std::size_t requestsHandled = 0;
        bool operator==(const Statistics&) const = default;
    };

    /// Longest header block awaited without its blank line, and the largest single read.
    static constexpr std::size_t maxHeader = 16'384;
    static constexpr std::size_t readSize = 1'048'576;

    /// Answers one complete request at the given time; never throws.
    using Router = std::function<BoxHTTP::Response(const BoxHTTP::Request&, Date)>;

    /// Stores the router and the port (0: one chosen by the system); nothing listens yet.
    BoxServer(BoxHTTP::Service service, std::uint16_t port);
    BoxServer(BoxHTTP::Service service, std::uint16_t port, Options options);
    /// Over any router, advertised under `library`. Without a sender check every PUT reaches
    /// the router.
    BoxServer(Router router, Card library, std::uint16_t port, Options options);
    BoxServer(const BoxServer&) = delete;
    BoxServer& operator=(const BoxServer&) = delete;
    ~BoxServer();

    /// Opens the listener on all local addresses and starts accepting; a server is started once.
    /// Throws the system's error (std::system_error) when no listening socket can be made; a
    /// port that cannot be bound is reported through the state texts instead. With `advertise`
    /// the library is published over Bonjour under its card's name. `onState` receives each new
    /// state text, on the server's queue.
    void start(bool advertise, std::function<void(const std::string&)> onState = {});
    /// Closes the listener and withdraws the advertisement; open connections finish their
    /// request. The state "止まっています" is delivered before this returns.
    void stop();

    /// The port given at creation.
    std::uint16_t port() const;
    /// The port actually listened on (the system's choice for port 0); 0 when not listening.
    std::uint16_t boundPort() const;
    /// The last state text; "止まっています" at first.
    std::string state() const;
    Statistics statistics() const;

    /// Reads the request at the start of `buffer` (a pure function: it starts from the first
    /// byte on every call and ignores bytes after the announced body).
    static Parsed parse(ByteView buffer);
    /// The reason phrase of a status; "Status" for one without its own.
    static std::string_view reasonPhrase(int status);
    /// The bytes of the answer's head: status line, Content-Type, Content-Length, the router's
    /// extra fields, "Connection: close" and the blank line.
    static std::string head(const BoxHTTP::Response& response);
    /// The check used when none is given: the sender header names a device the router's
    /// `approved` function returns a card for.
    static SenderCheck approvedSenders(const BoxHTTP::Service& service);

    /// The state texts.
    static std::string readyText(std::uint16_t port);      // "待ち受け中（8124番）"
    static std::string waitingText(std::string_view why);  // "待っています: " + why
    static std::string failedText(std::string_view why);   // "待ち受けできません: " + why
    static const std::string& stoppedText();               // "止まっています"

private:
    struct Core;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Core> core_;
};

}  // namespace quillmere
