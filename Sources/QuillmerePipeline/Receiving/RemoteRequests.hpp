#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "QuillmereCore/Date.hpp"
#include "QuillmereTransfer/BoxRemote.hpp"

namespace quillmere {

class Store;

/// The library's answers to a recorder's remote requests: its rights, a conversation's audio and
/// its commands (minutes, title, kind, trash). The router calls these on the HTTP server's queue
/// with the sender id it verified; none of them throws, every failure is a reply.
///
/// A device may do anything only while it is approved with its mirror on; audio and edits need
/// their own right besides, and only conversations inside the library's AI-access scope are
/// reachable. A command is carried out once per id: the id is kept only after the command
/// succeeded, so a recorder that resends after a lost answer never hears "accepted" for a
/// command that failed. A known id is answered "accepted" before any other check.
///
/// A plain value: copies share the record of handled commands.
struct RemoteRequests {
    /// The most recent command ids that were carried out, in memory only; shared by copies.
    class DoneIDs {
    public:
        static constexpr std::size_t capacity = 1000;
        /// Remembers the id; true when it was new. The oldest id goes beyond `capacity`.
        bool insert(const std::string& id);
        bool contains(const std::string& id) const;

    private:
        mutable std::mutex lock_;
        std::deque<std::string> ids_;  // oldest first
        std::set<std::string> set_;
    };

    std::shared_ptr<Store> store;
    /// Asks the application to make minutes for the conversation; called on the server's queue.
    std::function<void(std::int64_t conversation)> onMinutes;
    /// Tells the application that the conversation changed; called on the server's queue.
    std::function<void(std::int64_t conversation)> onChanged;
    std::shared_ptr<DoneIDs> done = std::make_shared<DoneIDs>();
    /// The time that decides the day window of the scope and the trash time.
    std::function<Date()> clock = &Date::now;

    RemoteRequests(std::shared_ptr<Store> store, std::function<void(std::int64_t)> onMinutes,
                   std::function<void(std::int64_t)> onChanged);

    /// The three handlers for the router, each calling a copy of this record.
    BoxHTTP::Remote remote() const;

    BoxHTTP::Access access(const std::string& sender) const;
    BoxHTTP::AudioReply audio(const std::string& sender, std::int64_t conversation) const;
    BoxHTTP::CommandReply command(const std::string& sender, const BoxHTTP::Command& command) const;
    /// Whether the conversation is live and inside the AI-access scope; false on a store error.
    bool inScope(std::int64_t conversation) const;

    static constexpr std::size_t maxTitle = 200;  // user-perceived characters
};

}  // namespace quillmere
