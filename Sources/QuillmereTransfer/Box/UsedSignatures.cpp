#include "QuillmereTransfer/Box/UsedSignatures.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "QuillmereCore/Text/Numbers.hpp"
#include "QuillmereTransfer/Crypto/Crypto.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

namespace quillmere::BoxHTTP {

namespace {

/// One line of the file: the signing time, the sender and the signature, separated by spaces.
std::string lineOf(double signedAt, const std::string& sender, const std::string& signature) {
    char time[40];
    std::snprintf(time, sizeof time, "%.17g", signedAt);
    return std::string(time) + ' ' + sender + ' ' + signature + '\n';
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool hasSpace(std::string_view text) {
    return text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos;
}

}  // namespace

std::string headSignatureName(std::string_view nonce) { return "h" + std::string(nonce); }
std::string bodySignatureName(ByteView signature) { return "b" + crypto::hex(signature); }

struct UsedSignatures::State {
    struct Entry {
        double signedAt = 0;
        bool admitted = false;  // taken by a head whose request has not been answered yet
    };

    mutable std::mutex lock;
    std::size_t perSender = 0;
    std::unordered_map<std::string, Entry> seen;  // sender, space, signature
    std::multimap<double, std::string> ending;    // the same keys, by the end of their window
    std::unordered_map<std::string, std::size_t> held;
    std::filesystem::path file;
    int fd = -1;              // the file, open for appending; -1 in memory or when unwritable
    bool unwritable = false;  // a file was asked for and cannot be written
    std::size_t lines = 0;    // lines in the file, live or not

    static std::string key(const std::string& sender, const std::string& signature) {
        return sender + ' ' + signature;
    }
    static std::string senderOf(const std::string& key) { return key.substr(0, key.find(' ')); }

    void expire(Date now) {
        while (!ending.empty() && ending.begin()->first < now.secondsSince1970) {
            const auto it = ending.begin();
            seen.erase(it->second);
            const auto owner = held.find(senderOf(it->second));
            if (owner != held.end() && --owner->second == 0)
                held.erase(owner);
            ending.erase(it);
        }
    }

    void insert(std::string key, double signedAt, bool admitted) {
        ++held[senderOf(key)];
        ending.emplace(signedAt + clockSkew, key);
        seen.emplace(std::move(key), Entry{signedAt, admitted});
    }

    /// Writes what is held anew, in place of the file's lines that have left the window, and
    /// opens it for appending. The new file replaces the old whole, or not at all.
    void rewrite() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        std::string text;
        for (const auto& [key, entry] : seen) {
            const auto space = key.find(' ');
            text += lineOf(entry.signedAt, key.substr(0, space), key.substr(space + 1));
        }
        const std::filesystem::path next = file.string() + ".new";
        const int out =
            ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        bool ok = out >= 0 && writeAll(out, text);
        if (out >= 0)
            ok = ::close(out) == 0 && ok;
        ok = ok && ::rename(next.c_str(), file.c_str()) == 0;
        if (ok)
            fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        unwritable = fd < 0;
        lines = seen.size();
    }

    void load(Date now) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string time, sender, signature;
            if (!(words >> time >> sender >> signature))
                continue;  // a line cut short by a crash, or nothing
            const auto signedAt = numbers::parseDouble(time);
            if (!signedAt || !std::isfinite(*signedAt) ||
                *signedAt + clockSkew < now.secondsSince1970)
                continue;
            std::string k = key(sender, signature);
            if (seen.count(k) || held[sender] >= perSender)
                continue;
            insert(std::move(k), *signedAt, false);
        }
        for (auto it = held.begin(); it != held.end();)
            it = it->second == 0 ? held.erase(it) : std::next(it);
        rewrite();
    }
};

UsedSignatures::UsedSignatures(std::size_t perSender) : state_(std::make_unique<State>()) {
    state_->perSender = std::max<std::size_t>(perSender, 1);
}

UsedSignatures::UsedSignatures(std::filesystem::path file, Date now, std::size_t perSender)
    : UsedSignatures(perSender) {
    state_->file = std::move(file);
    state_->load(now);
}

UsedSignatures::~UsedSignatures() {
    if (state_->fd >= 0)
        ::close(state_->fd);
}

UsedSignatures::Take UsedSignatures::take(const std::string& sender, const std::string& signature,
                                          double signedAt, Date now, Use use) {
    std::lock_guard guard(state_->lock);
    auto& s = *state_;
    if (hasSpace(sender) || hasSpace(signature) || !std::isfinite(signedAt))
        return Take::busy;
    s.expire(now);
    std::string k = State::key(sender, signature);
    if (const auto it = s.seen.find(k); it != s.seen.end()) {
        if (use == Use::note)
            return Take::fresh;
        if (use == Use::answer && it->second.admitted) {
            it->second.admitted = false;
            return Take::fresh;
        }
        return Take::used;
    }
    if (s.unwritable)
        return Take::busy;
    if (const auto it = s.held.find(sender); it != s.held.end() && it->second >= s.perSender)
        return Take::busy;
    if (!s.file.empty()) {
        // Written before the request goes on: a restart must not forget what was answered.
        if (!writeAll(s.fd, lineOf(signedAt, sender, signature))) {
            s.rewrite();
            if (s.unwritable || !writeAll(s.fd, lineOf(signedAt, sender, signature)))
                return Take::busy;
        }
        ++s.lines;
    }
    s.insert(std::move(k), signedAt, use == Use::admit);
    if (!s.file.empty() && s.lines > 2 * s.seen.size() + 4'096)
        s.rewrite();
    return Take::fresh;
}

std::size_t UsedSignatures::size() const {
    std::lock_guard guard(state_->lock);
    return state_->seen.size();
}

std::size_t UsedSignatures::size(const std::string& sender) const {
    std::lock_guard guard(state_->lock);
    const auto it = state_->held.find(sender);
    return it == state_->held.end() ? 0 : it->second;
}

bool UsedSignatures::contains(const std::string& sender, const std::string& signature) const {
    std::lock_guard guard(state_->lock);
    return state_->seen.count(State::key(sender, signature)) > 0;
}

UsedSignatures& UsedSignatures::shared() {
    static UsedSignatures signatures;
    return signatures;
}

}  // namespace quillmere::BoxHTTP
