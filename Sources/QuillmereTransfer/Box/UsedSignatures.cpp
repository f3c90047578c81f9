#include "QuillmereTransfer/Box/UsedSignatures.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "QuillmereCore/System/DiagnosticLog.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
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

/// The line that keeps a sender's horizon: "upto", the time and the sender. Its first word is
/// no number, so a reader of signature lines alone passes over it.
std::string horizonLineOf(double upTo, const std::string& sender) {
    char time[40];
    std::snprintf(time, sizeof time, "%.17g", upTo);
    return "upto " + std::string(time) + ' ' + sender + '\n';
}

bool hasSpace(std::string_view text) {
    return text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos;
}

}  // namespace

int UsedSignatures::systemWrite(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno != 0 ? errno : EIO;
        if (n == 0)
            return EIO;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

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
    /// Per sender, the latest signing time of a signature let go of: nothing signed at or
    /// before it can be told from a replay any more.
    std::unordered_map<std::string, double> horizon;
    std::filesystem::path file;
    Write write;
    int fd = -1;              // the file, open for appending; -1 in memory or when unwritable
    bool unwritable = false;  // a file was asked for and cannot be written
    double failedAt = 0;      // when it last could not be written, by the clock of `take`
    std::size_t lines = 0;    // lines in the file, live or not

    static std::string key(const std::string& sender, const std::string& signature) {
        return sender + ' ' + signature;
    }
    static std::string senderOf(const std::string& key) { return key.substr(0, key.find(' ')); }

    void raiseHorizon(const std::string& sender, double signedAt) {
        const auto [it, fresh] = horizon.try_emplace(sender, signedAt);
        if (!fresh && it->second < signedAt)
            it->second = signedAt;
    }

    bool beforeHorizon(const std::string& sender, double signedAt) const {
        const auto it = horizon.find(sender);
        return it != horizon.end() && signedAt <= it->second;
    }

    void expire(Date now) {
        while (!ending.empty() && ending.begin()->first < now.secondsSince1970) {
            const auto it = ending.begin();
            const std::string sender = senderOf(it->second);
            if (const auto entry = seen.find(it->second); entry != seen.end()) {
                raiseHorizon(sender, entry->second.signedAt);
                seen.erase(entry);
            }
            const auto owner = held.find(sender);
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

    /// Says once in the log why signed requests are refused, and once that they are taken again.
    void noteWritable(bool writable, int error) {
        if (writable && unwritable) {
            DiagnosticLog::write("署名の記録 " + file.string() +
                                 " にまた書けるようになりました。署名付きの求めを受け付けます");
        } else if (!writable && !unwritable) {
            DiagnosticLog::write("署名の記録 " + file.string() +
                                 " に書けないため、署名付きの求めを断っています（" +
                                 errorText::of(std::error_code(error, std::generic_category())) +
                                 "）。少し待ってから書き直します");
        }
        unwritable = !writable;
    }

    /// Writes what is held anew, in place of the file's lines that have left the window, and
    /// opens it for appending. The new file replaces the old whole, or not at all.
    void rewrite() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        std::string text;
        for (const auto& [sender, upTo] : horizon)
            text += horizonLineOf(upTo, sender);
        for (const auto& [key, entry] : seen) {
            const auto space = key.find(' ');
            text += lineOf(entry.signedAt, key.substr(0, space), key.substr(space + 1));
        }
        const std::filesystem::path next = file.string() + ".new";
        int error = 0;
        const int out =
            ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0)
            error = errno;
        if (out >= 0) {
            error = write(out, text);
            if (::close(out) != 0 && error == 0)
                error = errno;
            if (error == 0 && ::rename(next.c_str(), file.c_str()) != 0)
                error = errno;
            if (error != 0)
                ::unlink(next.c_str());
        }
        if (error == 0) {
            fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                error = errno;
        }
        noteWritable(fd >= 0, error != 0 ? error : EIO);
        lines = horizon.size() + seen.size();
    }

    /// Appends one line; on a failure, writes the whole file anew once.
    bool append(const std::string& line) {
        if (fd >= 0 && write(fd, line) == 0) {
            ++lines;
            return true;
        }
        rewrite();
        if (unwritable)
            return false;
        if (const int error = write(fd, line); error != 0) {
            noteWritable(false, error);
            ::close(fd);
            fd = -1;
            return false;
        }
        ++lines;
        return true;
    }

    void load(Date now) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string first, second, third;
            if (!(words >> first >> second >> third))
                continue;  // a line cut short by a crash, or nothing
            if (first == "upto") {
                const auto upTo = numbers::parseDouble(second);
                if (upTo && std::isfinite(*upTo) && !hasSpace(third))
                    raiseHorizon(third, *upTo);
                continue;
            }
            const auto signedAt = numbers::parseDouble(first);
            const std::string& sender = second;
            if (!signedAt || !std::isfinite(*signedAt))
                continue;
            std::string k = key(sender, third);
            if (seen.count(k))
                continue;
            // What is let go of here is refused from now on all the same.
            if (*signedAt + clockSkew < now.secondsSince1970 || held[sender] >= perSender) {
                raiseHorizon(sender, *signedAt);
                continue;
            }
            insert(std::move(k), *signedAt, false);
        }
        for (auto it = held.begin(); it != held.end();)
            it = it->second == 0 ? held.erase(it) : std::next(it);
        rewrite();
        if (unwritable)
            failedAt = now.secondsSince1970;
    }
};

UsedSignatures::UsedSignatures(std::size_t perSender) : state_(std::make_unique<State>()) {
    state_->perSender = std::max<std::size_t>(perSender, 1);
}

UsedSignatures::UsedSignatures(std::filesystem::path file, Date now, std::size_t perSender,
                               Write write)
    : UsedSignatures(perSender) {
    state_->file = std::move(file);
    state_->write = write ? std::move(write) : Write(systemWrite);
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
    if (s.beforeHorizon(sender, signedAt))
        return Take::used;
    if (s.unwritable) {
        // Tried again after a pause, however the clock moved in between.
        if (std::abs(now.secondsSince1970 - s.failedAt) < retryPause)
            return Take::busy;
        s.rewrite();
        if (s.unwritable) {
            s.failedAt = now.secondsSince1970;
            return Take::busy;
        }
    }
    if (const auto it = s.held.find(sender); it != s.held.end() && it->second >= s.perSender)
        return Take::busy;
    // Written before the request goes on: a restart must not forget what was answered.
    if (!s.file.empty() && !s.append(lineOf(signedAt, sender, signature))) {
        s.failedAt = now.secondsSince1970;
        return Take::busy;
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
