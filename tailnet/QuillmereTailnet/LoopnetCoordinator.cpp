#include "QuillmereTailnet/LoopnetCoordinator.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <nlohmann/json.hpp>

#include "QuillmereTailnet/LoopnetWire.hpp"

namespace quillmere::loopnet {

namespace {

using asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A polling machine counts as online while its last poll is less than this long ago.
constexpr auto onlineWindow = std::chrono::seconds(5);
// Bounds the declared body length and also stops the reading of a header that never ends.
constexpr std::size_t maxBody = 64 * 1024;

struct Reply {
    int status = 200;
    std::string body;
};

Reply jsonReply(const Json& value, int status = 200) { return {status, value.dump()}; }

// Each connection carries one request, hence "Connection: close". Statuses other than 200 and 404
// get the plain reason "Error".
std::string httpText(const Reply& reply) {
    const char* reason = reply.status == 200 ? "OK" : reply.status == 404 ? "Not Found" : "Error";
    return "HTTP/1.1 " + std::to_string(reply.status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
}

}  // namespace

struct Coordinator::Impl {
    // A record is either a machine that polls, whose presence follows from lastPoll, or a fixed
    // peer, whose presence is the stored online flag.
    struct Record {
        Machine machine;
        std::string id;     // public: the SHA-256 of the node key
        std::string token;  // of the current sign-in link
        bool loggedIn = false;
        bool approved = false;
        bool polling = true;
        bool online = false;  // for machines that never poll
        Clock::time_point lastPoll{};
    };

    Options options;
    // The acceptor is built from io, so io must be declared first; it is then also destroyed after
    // the acceptor.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;
    std::string tailnetKey = randomHex(32);
    std::uint8_t dataNet = 1;

    // The helpers below, up to peerJSON(), do not lock: callers that touch the table hold this
    // mutex already, and locking it twice on one thread is not allowed.
    mutable std::mutex lock;
    std::map<std::string, Record> byKey;  // node key (or a made-up one for `addPeer`)
    int next = 1;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Host names need not be unique; the first match in key order wins. The pointer stays valid
    // because map entries do not move and none are erased.
    Record* find(const std::string& hostName) {
        for (auto& [key, r] : byKey)
            if (r.machine.hostName == hostName)
                return &r;
        return nullptr;
    }

    std::string freeDNSName(const std::string& host) const {
        auto taken = [&](const std::string& name) {
            return std::any_of(byKey.begin(), byKey.end(),
                               [&](const auto& e) { return e.second.machine.dnsName == name; });
        };
        std::string name = host + std::string(dnsSuffix);
        // Numbers are tried from 1 until one is free: with "web" taken, the next machine of that
        // name becomes "web-1", then "web-2", each with the suffix.
        for (int n = 1; taken(name); ++n)
            name = host + "-" + std::to_string(n) + std::string(dnsSuffix);
        return name;
    }

    Record& enrol(const std::string& key, const std::string& host, bool polling) {
        Record r;
        r.id = sha256Hex(key);
        r.polling = polling;
        r.machine.hostName = host;
        r.machine.dnsName = freeDNSName(host.empty() ? "node" : host);
        const int n = next++;
        // Both kinds of record draw from one counter, split into the last two parts of the
        // address: number 300 gives 300 / 256 = 1 and 300 % 256 = 44, so 100.64.1.44.
        r.machine.address = "100.64." + std::to_string(n / 256) + "." + std::to_string(n % 256);
        // A fixed peer gets no data address, so its "data" field is empty in answers.
        if (polling)
            r.machine.dataAddress = "127.100." + std::to_string(dataNet) + "." + std::to_string(n);
        return byKey[key] = std::move(r);
    }

    // The new token replaces the old one, so an earlier link stops working at once.
    void newLink(Record& r) {
        r.token = randomHex(16);
        r.machine.authURL = url() + "/login/" + r.token;
    }

    // Must run after each change of loggedIn or approved on a polling machine, since the state is
    // stored and not worked out on reading. Sign-in is judged before approval.
    void settle(Record& r) {
        if (!r.loggedIn) {
            r.machine.state = "NeedsLogin";
            // An existing token is kept, so the link stays the same from poll to poll until it is
            // rotated.
            if (r.token.empty())
                newLink(r);
        } else if (options.requireApproval && !r.approved) {
            r.machine.state = "NeedsMachineAuth";
            r.machine.authURL.clear();
        } else {
            r.machine.state = "Running";
            r.machine.authURL.clear();
        }
    }

    bool online(const Record& r, Clock::time_point now) const {
        return r.polling ? now - r.lastPoll < onlineWindow : r.online;
    }

    Json peerJSON(const Record& r, Clock::time_point now) const {
        return {{"id", r.id},
                {"hostName", r.machine.hostName},
                {"dnsName", r.machine.dnsName},
                {"addresses", Json::array({r.machine.address})},
                {"online", online(r, now)},
                {"data", r.machine.dataAddress}};
    }

    Reply poll(const Json& request) {
        const std::string key = request.value("key", "");
        const std::string host = request.value("hostname", "");
        if (key.size() != 64)
            return jsonReply({{"error", "a node key is 64 hexadecimal digits"}}, 400);
        std::lock_guard guard(lock);
        auto it = byKey.find(key);
        // The host name counts only at enrolment; a known key keeps its first name, whatever later
        // polls send.
        Record& r = it != byKey.end() ? it->second : enrol(key, host, true);
        const std::string authKey = request.value("authkey", "");
        // An unknown auth key is not an error: the machine just stays at NeedsLogin and gets a
        // link. Once signed in, it needs no key in later polls.
        if (!r.loggedIn && !authKey.empty() &&
            std::find(options.authKeys.begin(), options.authKeys.end(), authKey) !=
                options.authKeys.end())
            r.loggedIn = true;
        settle(r);
        const auto now = Clock::now();
        // Set before peerJSON() is called, so the machine sees itself as online in its own answer.
        r.lastPoll = now;
        ++r.machine.polls;
        Json self = peerJSON(r, now);
        Json answer = {{"state", r.machine.state},
                       {"authURL", r.machine.authURL},
                       {"self", self},
                       {"data", r.machine.dataAddress},
                       {"addresses", Json::array()},
                       {"peers", Json::array()}};
        // The tailnet key and the peers go only to a machine that is signed in and, where
        // required, approved. Others get empty lists and learn their state and link.
        if (r.machine.state == "Running") {
            answer["addresses"] = Json::array({r.machine.address});
            answer["tailnetKey"] = tailnetKey;
            for (const auto& [otherKey, other] : byKey)
                if (otherKey != key && (other.machine.state == "Running" || !other.polling))
                    answer["peers"].push_back(peerJSON(other, now));
        }
        return jsonReply(answer);
    }

    Reply handle(const std::string& method, const std::string& target, const std::string& body) {
        // An empty body stands for an empty object, so GET requests pass the same check. Parsing
        // does not throw; broken JSON is answered with 400.
        const auto request = Json::parse(body.empty() ? "{}" : body, nullptr, false);
        if (request.is_discarded() || !request.is_object())
            return jsonReply({{"error", "the body is not a JSON object"}}, 400);
        if (method == "POST" && target == "/machine/poll")
            return poll(request);
        if (method == "GET" && target.rfind("/login/", 0) == 0) {
            std::lock_guard guard(lock);
            // Seven is the length of "/login/". A bare "/login/" leaves an empty token, which
            // matches no record, and a link works once, because a signed-in machine is passed
            // over.
            const std::string token = target.substr(7);
            for (auto& [key, r] : byKey)
                if (!r.token.empty() && r.token == token && !r.loggedIn) {
                    r.loggedIn = true;
                    settle(r);
                    return {200, "\"signed in\""};
                }
            return jsonReply({{"error", "no such sign-in link"}}, 404);
        }
        const std::string host = request.value("host", "");
        if (method == "POST" && target == "/admin/approve") {
            std::lock_guard guard(lock);
            Record* r = find(host);
            if (!r)
                return jsonReply({{"error", "no such machine"}}, 404);
            // Approval may come before sign-in: the flag is kept, settle() still answers
            // NeedsLogin, and the later sign-in leads straight to Running.
            r->approved = true;
            settle(*r);
            return jsonReply({{"state", r->machine.state}});
        }
        if (method == "POST" && target == "/admin/rotate") {
            std::lock_guard guard(lock);
            Record* r = find(host);
            if (!r || r->loggedIn)
                return jsonReply({{"error", "no machine waits for sign-in under that name"}}, 404);
            newLink(*r);
            return jsonReply({{"authURL", r->machine.authURL}});
        }
        if (method == "POST" && target == "/admin/peer") {
            std::lock_guard guard(lock);
            // The random key makes a new record on each call, even for a host name already in use.
            Record& r = enrol("static:" + randomHex(16), host, false);
            r.online = request.value("online", false);
            // Both flags and the state are set directly, so a fixed peer is Running even where
            // approval is required.
            r.loggedIn = r.approved = true;
            r.machine.state = "Running";
            return jsonReply({{"address", r.machine.address}});
        }
        if (method == "GET" && target == "/admin/nodes") {
            // Lists every record, including machines still waiting for sign-in or approval.
            std::lock_guard guard(lock);
            Json list = Json::array();
            const auto now = Clock::now();
            for (const auto& [key, r] : byKey) {
                Json entry = peerJSON(r, now);
                entry["state"] = r.machine.state;
                list.push_back(entry);
            }
            return jsonReply(list);
        }
        return jsonReply({{"error", "unknown request"}}, 404);
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        // A closed connection or a JSON field of the wrong type throws, and the peer then sees the
        // connection close without an answer.
        try {
            std::string data;
            auto headerEnd = std::string::npos;
            char buffer[4096];
            // The search covers all data so far, so an end mark split between two reads is still
            // found.
            while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
                if (data.size() > maxBody)
                    co_return;
                const auto n =
                    co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
                data.append(buffer, n);
            }
            const std::string head = data.substr(0, headerEnd);
            // The last read may have gone past the header; those bytes are the start of the body.
            std::string body = data.substr(headerEnd + 4);
            const auto firstSpace = head.find(' ');
            // Without a first space, npos + 1 wraps to 0 and this search is harmless; the check
            // below rejects the request.
            const auto secondSpace = head.find(' ', firstSpace + 1);
            if (firstSpace == std::string::npos || secondSpace == std::string::npos)
                co_return;
            const std::string method = head.substr(0, firstSpace);
            const std::string target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
            std::size_t length = 0;
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // The leading line break keeps a longer header name that ends the same way from
            // matching. The mark is 17 characters long, and strtoul skips the blanks after it;
            // text without digits gives 0.
            if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
            if (length > maxBody)
                co_return;
            while (body.size() < length) {
                const auto n =
                    co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
                body.append(buffer, n);
            }
            // Bytes beyond the declared length are cut off. The answer is a named local because
            // the write below refers to its memory until it completes.
            const std::string answer = httpText(handle(method, target, body.substr(0, length)));
            co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
            asio::error_code ec;
            socket.shutdown(tcp::socket::shutdown_both, ec);
        } catch (const std::exception&) {
        }
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            // Each connection runs as its own coroutine on the one thread, so a slow client does
            // not hold up the accepting of others.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

Coordinator::Coordinator() : Coordinator(Options{}) {}

Coordinator::Coordinator(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // Port 0 lets the system choose a free port.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // The real port is needed before any link is built. It also picks the third part of the data
    // addresses, from 1 to 250: port 41234 gives 1 + 234 = 235.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Coordinators running side by side (tests in parallel) keep apart on the data plane.
    impl_->dataNet = static_cast<std::uint8_t>(1 + impl_->port % 250);
    asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
    // Started last, so options, port and dataNet are set before the server thread reads them and
    // need no lock.
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

Coordinator::~Coordinator() {
    // The thread uses impl_, so it must have ended before the members go; destroying a joinable
    // thread would end the process.
    impl_->io.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::uint16_t Coordinator::port() const { return impl_->port; }
std::string Coordinator::url() const { return impl_->url(); }

// Returns a copy taken under the lock, so the caller's snapshot does not change with later polls.
std::optional<Coordinator::Machine> Coordinator::machine(const std::string& hostName) const {
    std::lock_guard guard(impl_->lock);
    if (auto* r = impl_->find(hostName))
        return r->machine;
    return std::nullopt;
}

bool Coordinator::openLogin(const std::string& hostName) {
    std::string target;
    {
        // The lock is let go before handle(), which takes it again. If the link is rotated in
        // between, the old token finds nothing and the result is false.
        std::lock_guard guard(impl_->lock);
        auto* r = impl_->find(hostName);
        if (!r || r->token.empty() || r->loggedIn)
            return false;
        target = "/login/" + r->token;
    }
    return impl_->handle("GET", target, "").status == 200;
}

bool Coordinator::rotateLogin(const std::string& hostName) {
    // Runs the HTTP handler on the caller's thread without a connection. False means that no
    // machine has this name or that the one found is signed in.
    return impl_->handle("POST", "/admin/rotate", Json{{"host", hostName}}.dump()).status == 200;
}

bool Coordinator::approve(const std::string& hostName) {
    return impl_->handle("POST", "/admin/approve", Json{{"host", hostName}}.dump()).status == 200;
}

void Coordinator::addPeer(const std::string& hostName, bool online) {
    impl_->handle("POST", "/admin/peer", Json{{"host", hostName}, {"online", online}}.dump());
}

}  // namespace quillmere::loopnet
