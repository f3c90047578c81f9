#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereTransfer/Box/BoxRemote.hpp"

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
/// A plain value: copies share the record of handled commands, and every record made over the
/// same library shares it through the library, so a resend after a restart of the library or a
/// change of its receiving settings is still known.
struct RemoteRequests {
    /// The most recent command ids that were carried out; shared by copies. Made over a store,
    /// it keeps them in the library's settings table too, and a look-up reads them there, so
    /// every record over the same library knows them (a store that fails leaves the ids of
    /// this record in memory).
    class DoneIDs {
    public:
        static constexpr std::size_t capacity = 1000;
        /// The settings key of the kept ids: a JSON array of texts, oldest first.
        static constexpr std::string_view settingKey = "remote_done_commands";
        /// Longest id kept in the library; a longer one (no recorder makes one) is kept in
        /// memory only, so that no sender can make the stored list large.
        static constexpr std::size_t maxStoredID = 128;

        DoneIDs() = default;
        explicit DoneIDs(std::shared_ptr<Store> store);
        /// Remembers the id; true when it was new. The oldest id goes beyond `capacity`.
        bool insert(const std::string& id);
        bool contains(const std::string& id) const;

    private:
        /// The ids kept in the library; absent without a store or when it cannot be read.
        std::optional<std::deque<std::string>> stored() const;
        /// Adds the id to those in memory; true when it was new there.
        bool remember(const std::string& id);

        std::shared_ptr<Store> store_;
        mutable std::mutex lock_;
        std::deque<std::string> ids_;  // oldest first
        std::set<std::string> set_;
    };

    std::shared_ptr<Store> store;
    /// Asks the application to make minutes for the conversation; called on the server's queue.
    std::function<void(std::int64_t conversation)> onMinutes;
    /// Tells the application that the conversation changed; called on the server's queue.
    std::function<void(std::int64_t conversation)> onChanged;
    std::shared_ptr<DoneIDs> done;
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
