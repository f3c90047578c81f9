#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Box/BoxAdmission.hpp"
#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

namespace quillmere {

class BonjourAdvertiser;
class SerialQueue;

/// The library's HTTP/1.1 server. It accepts TCP connections on one port (IPv6 and IPv4), reads
/// exactly one request per connection, hands it to the router and writes the router's answer
/// back before closing the connection: from memory, or from the answer's file piece by piece as
/// the peer takes it. It knows nothing of routes, signatures or envelopes.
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

    /// How much body a request may send, decided from its head (the body not yet read) and the
    /// library's time. A request that announces more is answered with the admission's refusal
    /// and none of its body is kept, so that strangers cannot make the library buffer large
    /// uploads.
    using Admit = std::function<BoxHTTP::Admission(const BoxHTTP::Request& head, Date now)>;

    /// Bounds on what strangers can make the server hold.
    struct Limits {
        /// From the accepted connection to the end of its header block.
        std::chrono::milliseconds headerTime{30'000};
        /// Longest pause in the body's arrival, and in the peer's taking of the answer.
        std::chrono::milliseconds progressTime{30'000};
        /// After the answer: how long unread bytes of the peer are still taken and dropped
        /// before the connection closes, so that the peer can read the answer first.
        std::chrono::milliseconds lingerTime{2'000};
        /// Open connections. When all are taken, a new one takes the place of a stranger still
        /// sending its header block (first one that has been open longer than `acceptGrace`,
        /// from the address holding the most slots, then the oldest), else of one that has been
        /// answered, else of the longest-idle request from a stranger; with none of those it is
        /// closed as soon as it is accepted. Before a connection gives way for sending no head,
        /// what it has sent is read: a request whose head is already in is not taken for one
        /// still waiting. Requests of approved senders never give way to a new connection.
        std::size_t maxConnections = 512;
        /// How long a connection just accepted is passed over while older ones can give way.
        std::chrono::milliseconds acceptGrace{2'000};
        /// Connections of one peer address that are strangers' requests (sending their header
        /// blocks, or a body without an approved sender's head); a further one takes the place
        /// of that address's oldest.
        std::size_t maxStrangersPerAddress = 64;
        /// Requests at once whose heads are one approved sender's; a further one takes the place
        /// of the one among them that has waited longest for its next byte, though never of one
        /// writing a large answer (those are bounded by `maxLargeAnswersPerSender`).
        std::size_t maxRequestsPerSender = 4;
        /// Large answers (`largeAnswer` bytes or more: a conversation's audio) being written
        /// at once to one sender whose signature the router checked. A further request naming
        /// that sender whose admission says it may answer large (a conversation's audio, a
        /// mirror batch; every request over a router without admission) is answered 503 before
        /// the router is asked, while its uploads, commands and status go on, so that one
        /// device reading slowly, or many times at once, holds no more than this many answers
        /// (in memory, or for an answer sent from its file, in the data root's work folder).
        std::size_t maxLargeAnswersPerSender = 4;
        std::size_t largeAnswer = 1'048'576;
        /// Bytes held for requests of all connections together, counted as they arrive. A
        /// request whose announced body does not fit in what is left is answered 503, and so is
        /// one whose arriving bytes overrun it. Room for two requests of the largest size by
        /// default.
        std::size_t maxBuffered = 2 * (static_cast<std::size_t>(BoxHTTP::maxEnvelope) + 16'385);
        /// Bytes one approved sender's requests may hold together, within `maxBuffered`: one
        /// request of the largest size by default, so that one sender's uploads never take the
        /// room of every other.
        std::size_t maxBufferedPerSender = static_cast<std::size_t>(BoxHTTP::maxEnvelope) + 16'385;
    };

    /// What is held right now: by every request together, and by the requests of the one
    /// approved sender concerned (0 for a stranger).
    struct Holding {
        std::size_t total = 0;
        std::size_t sender = 0;
    };
    /// Whether a request may hold `more` bytes beyond what is `held`: within the shared budget,
    /// and for an approved sender's request (`trusted`) within that sender's share.
    static bool fits(const Limits& limits, Holding held, std::size_t more, bool trusted);

    struct Options {
        Limits limits;
        /// Empty: with the router's configuration, the limits of its routes
        /// (BoxHTTP::admission, with the configuration's record of used signatures, or the
        /// process's one when it has none); over any
        /// other router, every request may announce the largest
        /// envelope and none counts as from an approved sender.
        Admit admit;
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
        /// Connections accepted from the listener, and those closed to make room for a newer one.
        std::size_t connectionsAccepted = 0;
        std::size_t connectionsGivenWay = 0;
        /// Bytes of answers held until their peers take them, now and at most: of an answer
        /// sent from its file, only the piece being written.
        std::size_t answerBytes = 0;
        std::size_t peakAnswerBytes = 0;
        bool operator==(const Statistics&) const = default;
    };

    /// Longest header block, and the largest single read.
    static constexpr std::size_t maxHeader = 16'384;
    static constexpr std::size_t readSize = 1'048'576;

    /// Answers one complete request at the given time; never throws.
    using Router = std::function<BoxHTTP::Response(const BoxHTTP::Request&, Date)>;

    /// Stores the router and the port (0: one chosen by the system); nothing listens yet.
    BoxServer(BoxHTTP::Service service, std::uint16_t port);
    BoxServer(BoxHTTP::Service service, std::uint16_t port, Options options);
    /// Over any router, advertised under `library`.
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
    /// The state texts.
    static std::string readyText(std::uint16_t port);      // "待ち受け中（8124番）"
    static std::string waitingText(std::string_view why);  // "待っています: " + why
    static std::string failedText(std::string_view why);   // "待ち受けできません: " + why
    static const std::string& stoppedText();               // "止まっています"
    /// Why `port` could not be taken, in the user's words for the failures a user can mend by
    /// choosing another port (taken by another program, reserved for the administrator); the
    /// system's text for any other.
    static std::string bindFailure(const std::error_code& error, std::uint16_t port);
    /// Whether a state text is one of a listener that takes connections (ready, or waiting out
    /// a passing shortage): only then do the addresses shown for pairing reach this server.
    static bool listens(std::string_view stateText);

private:
    struct Core;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Core> core_;
};

}  // namespace quillmere
