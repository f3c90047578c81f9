/*
 * Supplies the callbacks a BoxHTTP::Service is built from and answers them out of maps that a test
 * fills in. The lambdas look the state up at each call, so a change made by the test takes effect
 * without building the service again. Test and server threads meet in this state, so one mutex
 * covers it all. The free functions at the end make a signed request and read the text or the
 * error out of an answer.
 */
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"

namespace quillmere::testing {

/// What the library's receiving service gives the router, kept in memory: approved devices,
/// outside routes, rights, audio and the commands carried out (each id once). Safe to use from
/// the loopback server's thread.
class FakeReceiver {
public:
    // Stored under the card's id, so approving a second card with the same id replaces the first.
    void approve(const Card& card) {
        std::lock_guard guard(lock_);
        approved_[card.id] = card;
    }
    void setAccess(const std::string& sender, BoxHTTP::Access access) {
        std::lock_guard guard(lock_);
        access_[sender] = access;
    }
    void setRoutes(BoxHTTP::Routes routes) {
        std::lock_guard guard(lock_);
        routes_ = std::move(routes);
    }
    // Kept by conversation alone: whichever sender asks for the number gets the same audio.
    void setAudio(std::int64_t conversation, Bytes audio, EnvelopeMeta meta) {
        std::lock_guard guard(lock_);
        audio_[conversation] = {std::move(audio), std::move(meta)};
    }
    /// The next command is answered with this reply instead of being carried out.
    void setCommandReply(std::optional<BoxHTTP::CommandReply> reply) {
        std::lock_guard guard(lock_);
        commandReply_ = std::move(reply);
    }
    void setAudioReply(std::optional<BoxHTTP::AudioReply> reply) {
        std::lock_guard guard(lock_);
        audioReply_ = std::move(reply);
    }
    // Returns a copy made under the lock, so a test can go through it while the server thread adds
    // further commands.
    std::vector<BoxHTTP::Command> carriedOut() {
        std::lock_guard guard(lock_);
        return carriedOut_;
    }

    // The lambdas hold a bare pointer to this object, so it must outlive the Remote and any
    // service built from it.
    BoxHTTP::Remote remote() {
        BoxHTTP::Remote r;
        r.access = [this](const std::string& sender) {
            std::lock_guard guard(lock_);
            const auto it = access_.find(sender);
            // A sender without an entry gets a default-made Access, not an error.
            return it == access_.end() ? BoxHTTP::Access{} : it->second;
        };
        r.audio = [this](const std::string&, std::int64_t conversation) {
            std::lock_guard guard(lock_);
            // A reply set by the test wins over stored audio and stays in force until it is set
            // back to nullopt.
            if (audioReply_)
                return *audioReply_;
            const auto it = audio_.find(conversation);
            if (it == audio_.end())
                return BoxHTTP::AudioReply::notFound(
                    "この会話の音声はありません（設定に従って破棄済みか、取り込み中です）");
            return BoxHTTP::AudioReply::ok(it->second.first, it->second.second);
        };
        r.command = [this](const std::string&, const BoxHTTP::Command& command) {
            std::lock_guard guard(lock_);
            // A preset reply returns before the id is noted. The command is not recorded, and the
            // same id can still be carried out once the reply has been cleared.
            if (commandReply_)
                return *commandReply_;
            // insert reports true only for a new id. Commands with the ids a, b, a are all
            // answered as accepted, but just two are recorded.
            if (handled_.insert(command.id).second)
                carriedOut_.push_back(command);
            return BoxHTTP::CommandReply::accepted();
        };
        return r;
    }

    // Without withRemote the service gets nullopt in place of the remote callbacks, for tests of a
    // library that offers none.
    BoxHTTP::Service service(const Box& box, const Identity& library, bool withRemote = true) {
        auto approved = [this](const std::string& sender) -> std::optional<Card> {
            std::lock_guard guard(lock_);
            const auto it = approved_.find(sender);
            if (it == approved_.end())
                return std::nullopt;
            return it->second;
        };
        auto routes = [this] {
            std::lock_guard guard(lock_);
            return routes_;
        };
        return BoxHTTP::Service(box, library, approved, routes,
                                withRemote ? std::optional(remote()) : std::nullopt);
    }

private:
    // Guards all the fields below. A std::mutex cannot be taken twice by one thread, so no method
    // here calls another locking one while holding it.
    std::mutex lock_;
    std::map<std::string, Card> approved_;
    std::map<std::string, BoxHTTP::Access> access_;
    BoxHTTP::Routes routes_;
    std::map<std::int64_t, std::pair<Bytes, EnvelopeMeta>> audio_;
    std::optional<BoxHTTP::CommandReply> commandReply_;
    std::optional<BoxHTTP::AudioReply> audioReply_;
    std::set<std::string> handled_;
    std::vector<BoxHTTP::Command> carriedOut_;
};

/// A request as the server would hand it over, signed by `from` for the holder of `to`; the
/// signature covers the target without its query.
inline BoxHTTP::Request signedRequest(const Identity& from, const Card& to, std::string method,
                                      std::string target, Bytes body, Date now) {
    // "/v1/x?y=1" is signed as "/v1/x". With no question mark find gives npos, and substr then
    // keeps the whole target.
    const std::string path = target.substr(0, target.find('?'));
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& [name, value] : BoxHTTP::signedHeaders(from, to, method, path, body, now))
        headers.emplace_back(name, value);
    // The full target, query included, goes into the request. Target and body are moved only now,
    // because the signature above still needed them.
    return BoxHTTP::Request(method, std::move(target), headers, std::move(body));
}

inline std::string textOfBody(const BoxHTTP::Response& r) { return textOf(r.body); }

/// The "error" text of an error answer, or empty.
inline std::string errorOf(const BoxHTTP::Response& r) {
    // The conditions build on one another: a body that is not JSON, not an object, or has no text
    // under "error" gives an empty string instead of an exception.
    const auto j = json::parse(textOf(r.body));
    if (!j || !j->is_object() || !j->contains("error") || !(*j)["error"].is_string())
        return "";
    return (*j)["error"].get<std::string>();
}

}  // namespace quillmere::testing
