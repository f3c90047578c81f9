#include "QuillmerePipeline/Receiving/BoxServer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <unicode/ustring.h>

#include "QuillmereCore/System/SerialQueue.hpp"
#include "QuillmerePipeline/Receiving/AvahiAdvertiser.hpp"
#include "QuillmerePipeline/Receiving/BonjourAdvertiser.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"

namespace quillmere {

namespace {

using asio::ip::tcp;

constexpr std::string_view separator = "\r\n\r\n";
const std::string stopped = "止まっています";

bool isValidUTF8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return false;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
           U_SUCCESS(status);
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// The head of a request whose header block is complete.
struct Head {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, later wins
    std::size_t bodyStart = 0;
    std::size_t length = 0;
};

/// Either a bad request, a head, or (neither) more bytes needed before the head is known.
struct HeadResult {
    std::optional<BoxServer::Parsed> bad;
    std::optional<Head> head;
};

/// Whether the bytes after `maxHeader` can still be the start of a blank line that begins within
/// the limit: the header block's size must not depend on how its bytes arrive.
bool mayStillEndInTime(std::string_view all) {
    if (all.size() <= BoxServer::maxHeader)
        return true;
    for (std::size_t start = all.size() - std::min(all.size(), separator.size() - 1);
         start <= BoxServer::maxHeader; ++start)
        if (separator.substr(0, all.size() - start) == all.substr(start))
            return true;
    return false;
}

/// Whether the header block holds a line break that is not CR LF: a lone LF, or a CR followed by
/// anything but LF. Other readers split lines at them where this one would not, so a request
/// carrying them could mean one thing here and another to them. A CR at the very end of a block
/// still arriving may yet be followed by its LF.
bool hasBareLineBreak(std::string_view block, bool complete) {
    for (std::size_t i = block.find_first_of("\r\n"); i != std::string_view::npos;
         i = block.find_first_of("\r\n", i + 1)) {
        if (block[i] == '\n')
            return true;
        if (i + 1 == block.size())
            return complete;
        if (block[i + 1] != '\n')
            return true;
        ++i;
    }
    return false;
}

HeadResult readHead(ByteView buffer) {
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    const std::string_view all(begin, buffer.size());
    const auto end = all.find(separator);
    if (hasBareLineBreak(all.substr(0, end), end != std::string_view::npos))
        return {BoxServer::Parsed::bad(400, "ヘッダが読めません"), std::nullopt};
    if (end == std::string_view::npos) {
        if (!mayStillEndInTime(all))
            return {BoxServer::Parsed::bad(431, "ヘッダが大きすぎます"), std::nullopt};
        return {};
    }
    if (end > BoxServer::maxHeader)
        return {BoxServer::Parsed::bad(431, "ヘッダが大きすぎます"), std::nullopt};
    const std::string_view block = all.substr(0, end);
    if (!isValidUTF8(block))
        return {BoxServer::Parsed::bad(400, "ヘッダが読めません"), std::nullopt};

    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const auto crlf = block.find("\r\n", start);
        if (crlf == std::string_view::npos) {
            lines.push_back(block.substr(start));
            break;
        }
        lines.push_back(block.substr(start, crlf - start));
        start = crlf + 2;
    }

    std::vector<std::string_view> words;
    const std::string_view requestLine = lines.front();
    for (std::size_t start = 0; start <= requestLine.size();) {
        const auto space = requestLine.find(' ', start);
        const auto stop = space == std::string_view::npos ? requestLine.size() : space;
        if (stop > start)
            words.push_back(requestLine.substr(start, stop - start));
        if (space == std::string_view::npos)
            break;
        start = space + 1;
    }
    if (words.size() < 2)
        return {BoxServer::Parsed::bad(400, "要求の行が読めません"), std::nullopt};

    Head head;
    head.method = std::string(words[0]);
    head.path = std::string(words[1]);
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // A line that starts with white space continues the one before it in old senders' eyes
        // and is a header of its own in others': read either way it could smuggle a field past
        // one of them, so it is refused.
        if (!lines[i].empty() && (lines[i].front() == ' ' || lines[i].front() == '\t'))
            return {BoxServer::Parsed::bad(400, "ヘッダが読めません"), std::nullopt};
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos)
            continue;
        // White space before the colon makes the name another one to readers that keep it and
        // the same one to readers that cut it off.
        const std::string_view rawName = lines[i].substr(0, colon);
        if (!rawName.empty() && (rawName.back() == ' ' || rawName.back() == '\t'))
            return {BoxServer::Parsed::bad(400, "ヘッダが読めません"), std::nullopt};
        std::string name = asciiLower(rawName);
        std::string value(trimmed(lines[i].substr(colon + 1)));
        const auto known = position.find(name);
        if (known != position.end()) {
            // Two lengths that differ leave the body's end to whoever reads it.
            if (name == "content-length" && head.headers[known->second].second != value)
                return {BoxServer::Parsed::bad(400, std::string(BoxHTTP::unreadableLength)),
                        std::nullopt};
            head.headers[known->second].second = std::move(value);
        } else {
            position.emplace(name, head.headers.size());
            head.headers.emplace_back(std::move(name), std::move(value));
        }
    }

    // Bodies here are always sent whole with their length; a body in another framing would be
    // read by this server as something else than its sender meant.
    if (position.count("transfer-encoding"))
        return {BoxServer::Parsed::bad(400, "Transfer-Encoding には対応していません"),
                std::nullopt};
    std::uint64_t length = 0;
    if (const auto it = position.find("content-length"); it != position.end()) {
        const auto read = BoxHTTP::contentLength(head.headers[it->second].second);
        if (!read)
            return {BoxServer::Parsed::bad(400, std::string(BoxHTTP::unreadableLength)),
                    std::nullopt};
        length = *read;
    }
    if (length > static_cast<std::uint64_t>(BoxHTTP::maxEnvelope))
        return {BoxServer::Parsed::bad(413, "大きすぎます"), std::nullopt};
    head.bodyStart = end + separator.size();
    head.length = static_cast<std::size_t>(length);
    return {std::nullopt, std::move(head)};
}

/// The value of a header field of the head (names are lower case there), or empty.
std::string headerOf(const Head& head, std::string_view name) {
    for (const auto& [field, value] : head.headers)
        if (field == name)
            return value;
    return {};
}

BoxHTTP::Request requestOf(const Head& head, Bytes body) {
    return BoxHTTP::Request(head.method, head.path, head.headers, std::move(body));
}

/// Shortages that pass by themselves: the listener waits and tries again.
bool isTransientAcceptError(const std::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE);
}

std::string processHostName() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0)
        return {};
    return std::string(name.data());
}

}  // namespace

// MARK: - Parsed and the fixed texts

BoxServer::Parsed BoxServer::Parsed::bad(int status, std::string message) {
    Parsed p;
    p.kind = Kind::bad;
    p.status = status;
    p.message = std::move(message);
    return p;
}

BoxServer::Parsed BoxServer::Parsed::complete(BoxHTTP::Request request) {
    Parsed p;
    p.kind = Kind::request;
    p.request = std::move(request);
    return p;
}

BoxServer::Parsed BoxServer::Parsed::incomplete() { return Parsed{}; }

BoxServer::Parsed BoxServer::parse(ByteView buffer) {
    auto result = readHead(buffer);
    if (result.bad)
        return std::move(*result.bad);
    if (!result.head)
        return Parsed::incomplete();
    const Head& head = *result.head;
    if (buffer.size() - head.bodyStart < head.length)
        return Parsed::incomplete();
    const auto body = buffer.subspan(head.bodyStart, head.length);
    return Parsed::complete(requestOf(head, Bytes(body.begin(), body.end())));
}

std::string_view BoxServer::reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

std::string BoxServer::head(const BoxHTTP::Response& response) {
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(reasonPhrase(response.status)) + "\r\n";
    text += "Content-Type: " + response.contentType + "\r\n";
    text += "Content-Length: " + std::to_string(response.bodySize()) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        // A field that could end the head early is not written at all.
        const auto breaks = [](const std::string& s) {
            return s.find_first_of("\r\n") != std::string::npos;
        };
        if (name.empty() || breaks(name) || breaks(value))
            continue;
        text += name + ": " + value + "\r\n";
    }
    text += "Connection: close\r\n\r\n";
    return text;
}

bool BoxServer::fits(const Limits& limits, Holding held, std::size_t more, bool trusted) {
    const auto within = [](std::size_t now, std::size_t add, std::size_t limit) {
        return now <= limit && add <= limit - now;
    };
    return within(held.total, more, limits.maxBuffered) &&
           (!trusted || within(held.sender, more, limits.maxBufferedPerSender));
}

std::string BoxServer::readyText(std::uint16_t port) {
    return "待ち受け中（" + std::to_string(port) + "番）";
}
std::string BoxServer::waitingText(std::string_view why) {
    return "待っています: " + std::string(why);
}
std::string BoxServer::failedText(std::string_view why) {
    return "待ち受けできません: " + std::string(why);
}
const std::string& BoxServer::stoppedText() { return stopped; }

std::string BoxServer::bindFailure(const std::error_code& error, std::uint16_t port) {
    // The socket's errors come in Asio's own system category, which maps to no generic
    // condition: the system's number is what tells them.
    const auto is = [&](std::errc condition, int number) {
        if (error == condition)
            return true;
        const std::string_view category = error.category().name();
        return error.value() == number && (category == "system" || category == "asio.system");
    };
    const std::string number = "ポート " + std::to_string(port) + " 番";
    if (is(std::errc::address_in_use, EADDRINUSE))
        return number + "はほかのプログラムが使っています";
    if (is(std::errc::permission_denied, EACCES) || is(std::errc::operation_not_permitted, EPERM))
        return number + "はこのユーザーでは使えません（1024 番より上の番号なら使えます）";
    return error.message();
}

bool BoxServer::listens(std::string_view stateText) {
    const auto startsWith = [&](const std::string& prefix) {
        return stateText.substr(0, prefix.size()) == prefix;
    };
    static const std::string ready = "待ち受け中（";
    static const std::string waiting = waitingText("");
    return startsWith(ready) || startsWith(waiting);
}

// MARK: - The server's state on its queue

struct BoxServer::Core : std::enable_shared_from_this<BoxServer::Core> {
    struct Connection;
    using Connections = std::list<std::shared_ptr<Connection>>;

    Core(asio::io_context& context, Router router, Card library, std::uint16_t port,
         Options options)
        : context(context), router(std::move(router)), library(std::move(library)), port(port),
          options(std::move(options)), retry(context), scratch(readSize) {
        if (!this->options.clock)
            this->options.clock = [] { return Date::now(); };
    }

    asio::io_context& context;
    Router router;
    Card library;
    const std::uint16_t port;
    Options options;
    std::optional<tcp::acceptor> listener;
    asio::steady_timer retry;
    std::function<void(const std::string&)> onState;
    // In the order they were accepted, so that the oldest of a kind is the first one met.
    Connections connections;
    // Strangers' requests (header blocks, and bodies without an approved sender's head), by
    // peer address.
    std::map<asio::ip::address, std::size_t> strangers;
    // Bytes held by each approved sender's requests.
    std::map<std::string, std::size_t> senderHeld;
    // Large answers being written to each sender whose signature the router checked.
    std::map<std::string, std::size_t> largeAnswers;
    // One buffer for every read: reads run one at a time on the queue, and only the bytes that
    // arrived are kept per connection.
    Bytes scratch;
    bool advertising = false;
    bool started = false;

    mutable std::mutex lock;  // guards the fields below, which other threads read
    std::string state = stopped;
    std::uint16_t bound = 0;
    Statistics stats;

    void setState(const std::string& text) {
        {
            std::lock_guard guard(lock);
            state = text;
        }
        if (onState)
            onState(text);
    }

    void charge(std::size_t add, std::size_t remove) {
        std::lock_guard guard(lock);
        stats.bufferedBytes = stats.bufferedBytes + add - remove;
        stats.peakBufferedBytes = std::max(stats.peakBufferedBytes, stats.bufferedBytes);
    }
    void chargeSender(const std::string& sender, std::size_t add, std::size_t remove) {
        auto& held = senderHeld[sender];
        held = held + add - remove;
        if (held == 0)
            senderHeld.erase(sender);
    }
    std::size_t answersTo(const std::string& sender) const {
        const auto it = largeAnswers.find(sender);
        return it == largeAnswers.end() ? 0 : it->second;
    }
    std::size_t heldBy(const std::string& sender) const {
        const auto it = senderHeld.find(sender);
        return it == senderHeld.end() ? 0 : it->second;
    }
    std::size_t buffered() const {
        std::lock_guard guard(lock);
        return stats.bufferedBytes;
    }
    void countConnections() {
        std::lock_guard guard(lock);
        stats.openConnections = connections.size();
    }

    /// Closes `connection` to make room for a newer one.
    void giveWay(std::shared_ptr<Connection> connection);
    /// Makes room for a new connection from `peer`; false when there is none to be had.
    bool makeRoom(const asio::ip::address& peer);
    /// The stranger sending its header block that gives way first when every slot is taken,
    /// the ones in their grace or none of that kind.
    std::shared_ptr<Connection> headVictim(bool inGrace) const;
    /// Lets a request whose head names `sender` in: the longest-idle of the others that name it
    /// gives way when there are too many.
    void admitSender(const Connection& newcomer);

    void open(bool advertise);
    void accept();
    void close(bool report);
    void publish();
};

struct BoxServer::Core::Connection : std::enable_shared_from_this<Connection> {
    enum class Phase { head, body, replying, lingering, closed };
    using Clock = std::chrono::steady_clock;

    Connection(tcp::socket socket, asio::ip::address peer, std::weak_ptr<Core> core)
        : socket(std::move(socket)), timer(this->socket.get_executor()), core(std::move(core)),
          peer(std::move(peer)) {}

    tcp::socket socket;
    asio::steady_timer timer;
    std::weak_ptr<Core> core;
    const asio::ip::address peer;
    Core::Connections::iterator place;  // in the server's list
    Phase phase = Phase::head;
    Bytes buffer;
    std::optional<Head> head;
    std::size_t charged = 0;  // bytes of the shared budget this connection holds
    bool trusted = false;     // the head names an approved sender in time
    std::string sender;       // that sender's id
    bool mayAnswerLarge = true;  // held to its sender's share of large answers
    bool closeAfterAnswer = false;
    bool counted = false;  // among its address's strangers
    bool waiting = false;  // a wait for readable bytes is outstanding
    const Clock::time_point accepted = Clock::now();
    Clock::time_point lastHeard = accepted;
    std::string replyHead;
    /// The answer's body: whole, or for a body in a file the piece of it from `pieceStart`
    /// being written, read when the one before it has been taken.
    Bytes replyBody;
    std::shared_ptr<const BoxHTTP::BodyFile> replyFile;
    int replyFd = -1;
    std::uint64_t replySize = 0;   // the whole body's length
    std::uint64_t pieceStart = 0;  // where `replyBody` stands in the body
    std::size_t heldAnswer = 0;    // bytes counted in the server's answer statistics
    std::uint64_t written = 0;
    /// The piece an answer from a file is sent in: a few of them for every open connection
    /// are what the server holds of its file answers.
    static constexpr std::size_t answerPiece = 256 * 1024;
    std::string answering;  // the sender a large answer is being written to, counted as such

    void begin(Core& server) {
        count(server, true);
        std::error_code ignored;
        socket.non_blocking(true, ignored);
        arm(server.options.limits.headerTime);
        wait();
    }

    void count(Core& server, bool stranger) {
        if (stranger == counted)
            return;
        counted = stranger;
        if (stranger) {
            ++server.strangers[peer];
        } else if (const auto it = server.strangers.find(peer);
                   it != server.strangers.end() && --it->second == 0) {
            server.strangers.erase(it);
        }
    }

    void enter(Core& server, Phase next) {
        phase = next;
        count(server, (next == Phase::head || next == Phase::body) && !trusted);
    }

    void arm(std::chrono::milliseconds limit) {
        timer.expires_after(limit);
        timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (ec == asio::error::operation_aborted || self->phase == Phase::closed)
                return;
            if (self->timer.expiry() > asio::steady_timer::clock_type::now())
                return;  // re-armed after this wait had already fired
            self->finish();
        });
    }

    void wait() {
        if (waiting)
            return;
        waiting = true;
        socket.async_wait(tcp::socket::wait_read,
                          [self = shared_from_this()](const std::error_code& ec) {
                              self->waiting = false;
                              self->readable(ec);
                          });
    }

    void readable(const std::error_code& waitError) {
        if (phase == Phase::closed)
            return;
        const auto server = core.lock();
        if (!server || waitError) {
            finish();
            return;
        }
        guarded(*server, [&] { read(*server); });
    }

    /// Runs `step` so that nothing it throws leaves the connection's handler: a shortage of
    /// memory fails this one request (503), never the process.
    template <class Step> void guarded(Core& server, Step step) {
        try {
            step();
        } catch (const std::exception&) {
            try {
                if (phase == Phase::head || phase == Phase::body)
                    reply(server, busy());
                else
                    finish();
            } catch (const std::exception&) {
                finish();
            }
        }
    }

    /// Reads what has arrived, if anything, and acts on it; when nothing has, waits for it.
    void read(Core& server) {
        std::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(server.scratch), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            wait();
            return;
        }
        if (phase == Phase::lingering) {
            // Only waiting for the peer to take the answer and go; what it still sends is
            // dropped.
            if (ec)
                finish();
            else
                wait();
            return;
        }
        if (n > 0 && !take(server, n))
            return;
        if (ec) {
            // A read error, or the peer finished before its request was complete: no answer.
            finish();
            return;
        }
        advance(server);
    }

    /// Before a connection gives way for not having sent its head, what it has sent is read.
    void catchUp(Core& server) {
        if (phase == Phase::head)
            guarded(server, [&] { read(server); });
    }

    /// Appends what arrived; false when the connection was answered for it. A body's bytes are
    /// weighed against the shared budget as they come, never as announced: an announcement
    /// alone holds nothing. While the head is incomplete a connection holds at most one read
    /// beyond `maxHeader`, charged once it has been looked at.
    bool take(Core& server, std::size_t n) {
        if (phase == Phase::body) {
            const std::size_t grown = buffer.size() + n;
            if (grown > charged) {
                if (!BoxServer::fits(server.options.limits, holding(server), grown, trusted)) {
                    reply(server, busy());
                    return false;
                }
                hold(server, grown);
            }
            // Room is made as the bytes come, never as announced, and never beyond the
            // announced end.
            if (buffer.capacity() < grown)
                buffer.reserve(std::min(head->bodyStart + head->length,
                                        std::max(grown, 2 * buffer.capacity())));
        }
        buffer.insert(buffer.end(), server.scratch.begin(),
                      server.scratch.begin() + static_cast<std::ptrdiff_t>(n));
        lastHeard = Clock::now();
        if (phase == Phase::body)
            arm(server.options.limits.progressTime);
        return true;
    }

    static BoxHTTP::Response busy() {
        return BoxHTTP::Response::error(503, "混み合っています。しばらくしてから送ってください");
    }

    /// Makes this connection hold `bytes` of the budget (and of its sender's share).
    void hold(Core& server, std::size_t bytes) {
        server.charge(bytes, charged);
        if (trusted)
            server.chargeSender(sender, bytes, charged);
        charged = bytes;
    }
    /// What the others hold beside this connection.
    BoxServer::Holding holding(Core& server) const {
        return {server.buffered() - charged, trusted ? server.heldBy(sender) - charged : 0};
    }

    /// What a request may send when the server was given no admission: anything up to the
    /// largest envelope, from nobody in particular.
    static BoxHTTP::Admission anyone() {
        BoxHTTP::Admission admitted;
        admitted.maxBody = static_cast<std::size_t>(BoxHTTP::maxEnvelope);
        admitted.refusal = BoxHTTP::Response::error(413, "大きすぎます");
        return admitted;
    }

    void advance(Core& server) {
        if (!head) {
            auto result = readHead(buffer);
            if (result.bad) {
                reply(server, BoxHTTP::Response::error(result.bad->status, result.bad->message));
                return;
            }
            if (!result.head) {
                hold(server, buffer.size());
                wait();
                return;
            }
            head = std::move(result.head);
            const BoxHTTP::Admission admitted =
                server.options.admit
                    ? server.options.admit(requestOf(*head, {}), server.options.clock())
                    : anyone();
            if (admitted.refused || head->length > admitted.maxBody) {
                reply(server, admitted.refusal);
                return;
            }
            const std::size_t need = head->bodyStart + head->length;
            const std::size_t toCome = need > buffer.size() ? need - buffer.size() : 0;
            hold(server, 0);
            trusted = admitted.trusted;
            sender = admitted.sender;
            mayAnswerLarge = admitted.mayAnswerLarge;
            if (!BoxServer::fits(server.options.limits, holding(server), buffer.size() + toCome,
                                 trusted)) {
                trusted = false;
                reply(server, busy());
                return;
            }
            hold(server, buffer.size());
            enter(server, Phase::body);
            if (trusted)
                server.admitSender(*this);
            arm(server.options.limits.progressTime);
        }
        const std::size_t need = head->bodyStart + head->length;
        if (buffer.size() < need) {
            wait();
            return;
        }
        // The body moves out of the buffer instead of being copied: a large upload is held
        // once, not twice.
        // A sender already reading its share of large answers gets no further one (nor the
        // work of making it) until one of them has been taken. The name is only claimed here,
        // but only answers the router signed for it count, so nobody else can fill its share.
        // Requests whose answers are never large (its uploads above all) are not held to it.
        const std::string claimed = headerOf(*head, "x-quillmere-sender");
        if (mayAnswerLarge && !claimed.empty() &&
            server.answersTo(claimed) >= server.options.limits.maxLargeAnswersPerSender) {
            reply(server, busy());
            return;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head->bodyStart));
        buffer.resize(head->length);
        BoxHTTP::Response response;
        {
            const BoxHTTP::Request request = requestOf(*head, std::move(buffer));
            buffer = Bytes();
            try {
                response = server.router(request, server.options.clock());
            } catch (const std::bad_alloc&) {
                response = busy();
            } catch (const std::exception&) {
                response = BoxHTTP::Response::error(500, "うまく受け取れませんでした");
            }
        }
        {
            std::lock_guard guard(server.lock);
            ++server.stats.requestsHandled;
        }
        // A head that named an approved sender but whose signature failed over the body was
        // let in on a claim anybody can make: it gets its answer and nothing more of our time.
        closeAfterAnswer = trusted && response.status == 401;
        const bool signedAnswer = response.headers.count(std::string(BoxHTTP::replyHeader)) > 0;
        const bool large = response.bodySize() >= server.options.limits.largeAnswer;
        reply(server, std::move(response));
        if (signedAnswer && large && !claimed.empty() && phase == Phase::replying) {
            answering = claimed;
            ++server.largeAnswers[answering];
        }
    }

    /// Counts `bytes` of answer held by this connection in the server's statistics.
    void holdAnswer(Core& server, std::size_t bytes) {
        std::lock_guard guard(server.lock);
        server.stats.answerBytes = server.stats.answerBytes - heldAnswer + bytes;
        server.stats.peakAnswerBytes =
            std::max(server.stats.peakAnswerBytes, server.stats.answerBytes);
        heldAnswer = bytes;
    }

    /// Lets go of the answer's body, and of its count; an answer's file goes with it.
    void dropAnswer(Core& server) {
        holdAnswer(server, 0);
        replyBody = Bytes();
        if (replyFd >= 0)
            ::close(replyFd);
        replyFd = -1;
        replyFile.reset();
    }

    /// Reads the piece of a file body from `pieceStart`; false when the file cannot give it.
    bool readPiece(Core& server) {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(answerPiece, replySize - pieceStart));
        replyBody.resize(size);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(replyFd, replyBody.data() + got, size - got,
                                      static_cast<off_t>(pieceStart + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        holdAnswer(server, replyBody.capacity());
        return true;
    }

    /// No longer counts this connection's large answer against its sender.
    void answered(Core& server) {
        if (answering.empty())
            return;
        if (const auto it = server.largeAnswers.find(answering);
            it != server.largeAnswers.end() && --it->second == 0)
            server.largeAnswers.erase(it);
        answering.clear();
    }

    void release(Core& server) {
        hold(server, 0);
        buffer = Bytes();
    }

    void reply(Core& server, BoxHTTP::Response response) {
        release(server);
        enter(server, Phase::replying);
        dropAnswer(server);
        pieceStart = 0;
        if (response.bodyFile) {
            replyFd = ::open(response.bodyFile->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            replySize = response.bodyFile->size;
            replyFile = response.bodyFile;
            if (replyFd < 0 || !readPiece(server)) {
                dropAnswer(server);
                response = BoxHTTP::Response::error(500, "うまく受け取れませんでした");
            }
        }
        replyHead = BoxServer::head(response);
        if (!replyFile) {
            replyBody = std::move(response.body);
            replySize = replyBody.size();
            holdAnswer(server, replyBody.size());
        }
        written = 0;
        arm(server.options.limits.progressTime);
        write();
    }

    void write() {
        std::array<asio::const_buffer, 2> parts;
        if (written < replyHead.size()) {
            const auto offset = static_cast<std::size_t>(written);
            parts[0] = asio::buffer(replyHead.data() + offset, replyHead.size() - offset);
            parts[1] = asio::buffer(replyBody);
        } else {
            const auto offset = static_cast<std::size_t>(written - replyHead.size() - pieceStart);
            parts[0] = asio::buffer(replyBody.data() + offset, replyBody.size() - offset);
            parts[1] = asio::const_buffer();
        }
        socket.async_write_some(
            parts, [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                try {
                    self->wrote(ec, n);
                } catch (const std::exception&) {
                    self->finish();
                }
            });
    }

    void wrote(const std::error_code& ec, std::size_t n) {
        if (phase == Phase::closed)
            return;
        const auto server = core.lock();
        if (!server || ec) {
            finish();
            return;
        }
        written += n;
        if (written < replyHead.size() + replySize) {
            // The piece is taken: the next one of a file body comes in its place.
            if (replyFile && written == replyHead.size() + pieceStart + replyBody.size()) {
                pieceStart += replyBody.size();
                if (!readPiece(*server)) {
                    finish();
                    return;
                }
            }
            arm(server->options.limits.progressTime);
            write();
            return;
        }
        replyHead.clear();
        dropAnswer(*server);
        answered(*server);
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        if (closeAfterAnswer) {
            finish();
            return;
        }
        enter(*server, Phase::lingering);
        arm(server->options.limits.lingerTime);
        wait();
    }

    void finish() {
        if (phase == Phase::closed)
            return;
        const auto keep = shared_from_this();  // the server's list may hold the last reference
        const auto server = core.lock();
        if (server)
            enter(*server, Phase::closed);
        phase = Phase::closed;
        std::error_code ignored;
        socket.close(ignored);
        timer.cancel();
        if (server) {
            release(*server);
            dropAnswer(*server);
            answered(*server);
            server->connections.erase(place);
            server->countConnections();
        }
    }
};

void BoxServer::Core::giveWay(std::shared_ptr<Connection> connection) {
    connection->finish();
    std::lock_guard guard(lock);
    ++stats.connectionsGivenWay;
}

std::shared_ptr<BoxServer::Core::Connection> BoxServer::Core::headVictim(bool inGrace) const {
    using Phase = Connection::Phase;
    const auto now = Connection::Clock::now();
    const auto graceEnd = [&](const Connection& c) {
        return c.accepted + options.limits.acceptGrace;
    };
    const auto load = [&](const Connection& c) {
        const auto it = strangers.find(c.peer);
        return it == strangers.end() ? std::size_t{0} : it->second;
    };
    // The address holding the most slots gives way first, then the oldest of it: a crowd from
    // one place makes room from its own.
    std::shared_ptr<Connection> victim;
    for (const auto& connection : connections) {
        if (connection->phase != Phase::head || (graceEnd(*connection) > now) != inGrace)
            continue;
        if (!victim || load(*connection) > load(*victim))
            victim = connection;
    }
    return victim;
}

bool BoxServer::Core::makeRoom(const asio::ip::address& peer) {
    using Phase = Connection::Phase;
    // One address's strangers cannot hold more than its share: its own oldest goes.
    if (const auto it = strangers.find(peer);
        it != strangers.end() && it->second >= options.limits.maxStrangersPerAddress) {
        for (const auto& connection : connections)
            if (connection->counted && connection->peer == peer) {
                giveWay(connection);
                break;
            }
    }
    if (connections.size() < options.limits.maxConnections)
        return true;
    // Full: first whoever has not said what it wants in its grace, then whoever has had its
    // answer, then whoever is still in its grace, then the stranger that has kept its slot
    // longest without sending anything. An approved sender's request is never among them. A
    // head that has arrived but not yet been read is read first: the request it makes may be
    // one that keeps its slot. Each read ends a connection or moves it past its head, so this
    // ends within one pass over them.
    for (const bool inGrace : {false, true}) {
        while (const auto victim = headVictim(inGrace)) {
            victim->catchUp(*this);
            if (victim->phase == Phase::head) {
                giveWay(victim);
                return true;
            }
            if (connections.size() < options.limits.maxConnections)
                return true;
        }
        if (!inGrace) {
            for (const auto& connection : connections)
                if (connection->phase == Phase::lingering) {
                    giveWay(connection);
                    return true;
                }
        }
    }
    std::shared_ptr<Connection> idle;
    for (const auto& connection : connections)
        if ((connection->phase == Phase::body || connection->phase == Phase::replying) &&
            !connection->trusted && (!idle || connection->lastHeard < idle->lastHeard))
            idle = connection;
    if (idle) {
        giveWay(idle);
        return true;
    }
    return false;
}

void BoxServer::Core::admitSender(const Connection& newcomer) {
    using Phase = Connection::Phase;
    std::size_t count = 0;
    std::shared_ptr<Connection> idle;
    for (const auto& connection : connections) {
        if (connection.get() == &newcomer || !connection->trusted ||
            connection->sender != newcomer.sender ||
            (connection->phase != Phase::body && connection->phase != Phase::replying))
            continue;
        ++count;
        // A large answer being written is never cut for the sender's next request: its share
        // of them is bounded on its own, and a request beyond that share is answered 503.
        if (!connection->answering.empty())
            continue;
        if (!idle || connection->lastHeard < idle->lastHeard)
            idle = connection;
    }
    if (idle && count >= options.limits.maxRequestsPerSender)
        giveWay(idle);
}

void BoxServer::Core::open(bool advertise) {
    tcp::acceptor acceptor(context);
    std::error_code ec;
    // One socket for both families where the system allows it; IPv4 alone where it has no IPv6.
    tcp::endpoint endpoint(tcp::v6(), port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        ec.clear();
    } else {
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor.open(tcp::v4());  // throws the system's error
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    ec.clear();
    acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    listener.emplace(std::move(acceptor));
    if (ec) {
        listener->close();
        setState(failedText(bindFailure(ec, port)));
        return;
    }
    {
        std::lock_guard guard(lock);
        bound = listener->local_endpoint().port();
    }
    if (advertise)
        publish();
    setState(readyText(bound));
    accept();
}

void BoxServer::Core::publish() {
    if (!options.advertiser)
        options.advertiser = std::make_shared<AvahiAdvertiser>();
    const Card& card = library;
    const auto local = options.advertiser->localHostName();
    const std::string host = local ? *local + ".local" : processHostName();
    BonjourAdvertiser::Service advertised;
    advertised.name = card.name;
    advertised.type = std::string(BoxHTTP::bonjourType);
    advertised.port = bound;
    advertised.txt = {{"id", card.id},
                      {"host", host},
                      {"port", std::to_string(bound)},
                      {"v", std::string(BoxHTTP::version)}};
    // The server goes on without the advertisement; how it fares is the advertiser's to report.
    options.advertiser->advertise(advertised, [](const BonjourAdvertiser::Event&) {});
    advertising = true;
}

void BoxServer::Core::accept() {
    if (!listener || !listener->is_open())
        return;
    listener->async_accept(
        [weak = weak_from_this()](const std::error_code& ec, tcp::socket socket) {
            const auto self = weak.lock();
            if (!self || ec == asio::error::operation_aborted || !self->listener ||
                !self->listener->is_open())
                return;
            if (ec) {
                if (ec == asio::error::connection_aborted) {
                    self->accept();
                } else if (isTransientAcceptError(ec)) {
                    self->setState(waitingText(ec.message()));
                    self->retry.expires_after(std::chrono::seconds(1));
                    self->retry.async_wait([weak](const std::error_code& waited) {
                        if (const auto again = weak.lock(); again && !waited) {
                            again->setState(readyText(again->bound));
                            again->accept();
                        }
                    });
                } else {
                    self->setState(failedText(ec.message()));
                }
                return;
            }
            {
                std::lock_guard guard(self->lock);
                ++self->stats.connectionsAccepted;
            }
            std::error_code peerError;
            auto peer = socket.remote_endpoint(peerError).address();
            if (peer.is_v6() && peer.to_v6().is_v4_mapped())
                peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
            // Nothing a new connection needs may end the listener: without memory for it, it is
            // closed and the next one is waited for.
            try {
                if (peerError || !self->makeRoom(peer)) {
                    std::error_code ignored;
                    socket.close(ignored);
                } else {
                    auto connection =
                        std::make_shared<Connection>(std::move(socket), std::move(peer), weak);
                    self->connections.push_back(connection);
                    connection->place = std::prev(self->connections.end());
                    self->countConnections();
                    connection->begin(*self);
                }
            } catch (const std::exception&) {
                std::error_code ignored;
                socket.close(ignored);
            }
            self->accept();
        });
}

void BoxServer::Core::close(bool report) {
    retry.cancel();
    if (listener) {
        std::error_code ignored;
        listener->close(ignored);
        listener.reset();
    }
    {
        std::lock_guard guard(lock);
        bound = 0;
    }
    if (advertising && options.advertiser) {
        options.advertiser->withdraw();
        advertising = false;
    }
    if (report)
        setState(stopped);
}

// MARK: - BoxServer

BoxServer::BoxServer(BoxHTTP::Service service, std::uint16_t port)
    : BoxServer(std::move(service), port, Options{}) {}

BoxServer::BoxServer(BoxHTTP::Service service, std::uint16_t port, Options options)
    : queue_(std::make_unique<SerialQueue>("app.quillmere.boxserver")) {
    Card library = service.library.card();
    // A signature taken by one server must not be taken again by the next: without a record of
    // its own, the process's one is used.
    if (!service.used)
        service.used = std::shared_ptr<BoxHTTP::UsedSignatures>(std::shared_ptr<void>(),
                                                                &BoxHTTP::UsedSignatures::shared());
    auto shared = std::make_shared<const BoxHTTP::Service>(std::move(service));
    if (!options.admit)
        options.admit = [shared](const BoxHTTP::Request& head, Date now) {
            return BoxHTTP::admission(*shared, head, now, shared->used.get());
        };
    Router router = [shared](const BoxHTTP::Request& request, Date now) {
        return shared->handle(request, now);
    };
    core_ = std::make_shared<Core>(queue_->context(), std::move(router), std::move(library), port,
                                   std::move(options));
}

BoxServer::BoxServer(Router router, Card library, std::uint16_t port, Options options)
    : queue_(std::make_unique<SerialQueue>("app.quillmere.boxserver")),
      core_(std::make_shared<Core>(queue_->context(), std::move(router), std::move(library), port,
                                   std::move(options))) {}

BoxServer::~BoxServer() {
    // The server's Asio objects are closed and released on its own queue, never beside it.
    queue_->sync([this] {
        core_->onState = nullptr;
        core_->close(false);
        const auto open = core_->connections;
        for (const auto& connection : open)
            connection->finish();
        core_.reset();
    });
    queue_.reset();
}

void BoxServer::start(bool advertise, std::function<void(const std::string&)> onState) {
    queue_->sync([&] {
        if (core_->started)
            return;  // a server is started once
        core_->onState = std::move(onState);
        core_->open(advertise);
        core_->started = true;
    });
}

void BoxServer::stop() {
    queue_->sync([this] {
        if (core_->listener)
            core_->close(true);
    });
}

std::uint16_t BoxServer::port() const { return core_->port; }

std::uint16_t BoxServer::boundPort() const {
    std::lock_guard guard(core_->lock);
    return core_->bound;
}

std::string BoxServer::state() const {
    std::lock_guard guard(core_->lock);
    return core_->state;
}

BoxServer::Statistics BoxServer::statistics() const {
    std::lock_guard guard(core_->lock);
    return core_->stats;
}

}  // namespace quillmere
