#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereSender/ChunkOutbox.hpp"
#include "QuillmereSender/DataRootLock.hpp"
#include "QuillmereSender/MirrorInbox.hpp"
#include "QuillmereSender/SendProblem.hpp"
#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Box/BoxRemote.hpp"
#include "QuillmereTransfer/Carriers/SenderTarget.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/Crypto/EnvelopeMeta.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

namespace quillmere {

/// The recorder's link to its paired library. It owns the recorder's library store, its outbox,
/// its identity and the mirror inbox, and runs one send cycle per `tick`: it finds a route to
/// the paired library, makes sure the recorder is approved, uploads the outbox, applies the
/// mirror, keeps the access rights, passes on queued commands and keeps the library's outside
/// routes. It has no timer of its own; the recorder calls `tick` every 15 seconds and after
/// every finished chunk.
///
/// Every operation may be called from any thread. The link's state is guarded by one lock that
/// is never held across a network request, so `status`, `enqueue`, `setTarget` and the others
/// run while a cycle waits for the library. Cycles themselves run one at a time: a `tick` that
/// arrives during another waits for it, so no item is ever uploaded twice; a cycle of another
/// process on the same data root is waited for too. A cycle that sees the
/// target change while it runs keeps none of what it learnt about the previous one.
///
/// Settings of the recorder's library: "sender_url", "sender_library", "sender_routes",
/// "sender_access", "sender_commands", "sender_last_sent_at". Missing, unreadable or
/// undecodable ones read as absent; failures to write them are ignored except where an
/// operation says it throws.
class Sender {
public:
    /// The snapshot of the link that the recorder's pages, menu and watch alerts read.
    struct Status {
        Card me;
        std::optional<std::string> url;
        std::optional<Card> library;
        Box::PairingStatus libraryStatus = Box::PairingStatus::none;
        bool reachable = false;
        /// The library answered the last cycle that it is overloaded (its status or an upload):
        /// it is there, only busy.
        bool busy = false;
        /// The address the last cycle reached the library over; only while reachable.
        std::optional<std::string> route;
        std::optional<BoxHTTP::Routes> routes;
        bool keyChanged = false;
        std::int64_t pending = 0;
        std::int64_t pendingFiles = 0;
        std::int64_t pendingBytes = 0;
        Box::Outgoing outgoing;
        std::optional<Date> oldestUnconsumed;
        /// The library's recent word on files this recorder sent that it did not take in
        /// (refused or already held), newest first; empty from a library that says nothing.
        std::vector<BoxHTTP::NotTaken> notTaken;
        std::optional<Date> lastSentAt;
        std::optional<std::string> sendError;
        std::optional<Store::MirrorState> mirror;
        MirrorInbox::Report mirrorReport;
        std::optional<BoxHTTP::Access> access;
        std::int64_t pendingCommands = 0;
        std::optional<std::string> commandError;
        Date at = Date::now();
        bool operator==(const Status&) const = default;

        /// What keeps this recorder from sending, as the watch alerts and the menu show it.
        std::optional<std::string> sendProblem() const {
            return quillmere::sendProblem(
                {library, reachable, keyChanged, libraryStatus, sendError});
        }
    };

    /// Seconds each kind of request may go without progress.
    static constexpr double helloTimeout = 6;
    static constexpr double requestTimeout = 20;
    static constexpr double pairingTimeout = 30;
    static constexpr double audioTimeout = 120;
    /// Seconds mirror batches may keep waiting before the recorder shows itself to the library
    /// again, and the least time between two such asks.
    static constexpr double stuckMirrorDelay = 600;

    /// Opens the recorder's library on `paths` (read-write), loads or creates the identity
    /// "keys/sender.json" (named `name` when new), opens the outbox and the mirror inbox, and
    /// turns on AI access to the recorder's library when it has never been set. Throws the first
    /// failure of those steps.
    Sender(const AppPaths& paths, const std::string& name);
    /// The sender of `paths` for looking only (the recorder's snapshot mode): its library is
    /// opened read-only (an empty one in memory when the root has none), the identity is read
    /// (a new one, `name`d, is kept in memory only), and nothing in the data root is made,
    /// changed or cleared. Its cycles must not run.
    struct LookOnly {};
    Sender(const AppPaths& paths, const std::string& name, LookOnly);
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    const AppPaths paths;
    /// Read directly by the recorder's model and browser.
    const std::shared_ptr<Store> store;
    /// Filled directly by the capture queue and file jobs.
    const std::shared_ptr<ChunkOutbox> outbox;

    /// The time of the cycle's mirror and stalled-mirror steps; tests may replace it before the
    /// sender is shared.
    std::function<Date()> clock = &Date::now;

    Identity identity() const;
    /// The saved library and the address it answered at; absent while unpaired.
    std::optional<SenderTarget> target() const;
    /// The saved library card.
    std::optional<Card> library() const;
    /// The library's outside routes as last fetched.
    std::optional<BoxHTTP::Routes> routes() const;
    /// When a cycle last uploaded at least one item.
    std::optional<Date> lastSentAt() const;
    /// The rights the library last granted this recorder.
    std::optional<BoxHTTP::Access> access() const;
    /// The commands waiting to be passed on, in send order.
    std::vector<BoxHTTP::Command> commands() const;

    /// Saves the library to send to (absent forgets it). Another library than the saved one
    /// drops the saved outside routes and the route the last cycle used. The link's state is
    /// cleared. Throws the store's or the file system's error, leaving the later steps undone.
    void setTarget(const std::optional<SenderTarget>& target);

    /// Saves the library as the target, then sends this recorder's card to it as a pairing
    /// request and returns the library's answer. Throws the store's, the file's or the
    /// client's error; the target stays saved when only the request fails.
    Box::PairingStatus request(const Card& library, const std::string& url);

    /// Renames this recorder (trimmed; blank or unchanged does nothing) and saves the identity.
    /// A failure to save is thrown; the new name stays in memory.
    void rename(std::string_view name);

    /// One send cycle over the saved address and then `alternates` (further addresses of the
    /// paired library). Never throws: every failure ends in the returned status. Blocks the
    /// calling thread for the network.
    Status tick(const std::vector<std::string>& alternates = {});

    /// Queues a command for the next cycles. A minutes, title or kind command replaces any
    /// queued one of the same kind for the same conversation; trash commands all stay.
    void enqueue(const BoxHTTP::Command& command);

    /// A conversation's audio over the route of the last cycle. Throws
    /// `TransferError::unreachable` when no cycle has reached the paired library, else the
    /// client's error.
    std::pair<EnvelopeMeta, Bytes> fetchAudio(std::int64_t conversation) const;

    /// When the oldest of this recorder's uploads that the library has not taken in arrived;
    /// absent when none waits.
    std::optional<Date> oldestUnconsumed() const;

    /// The current snapshot, without any request to the library.
    Status status() const;

    /// The no-route text naming the host of a library address.
    static std::string noRouteText(std::string_view url);
    /// Age from which a file of the work folder ("tmp" in the data root, where file sending
    /// converts) is left over from a process that died.
    static constexpr std::chrono::hours workLeftoverAge{1};
    /// Removes the regular files of the work folder that nothing wrote for `workLeftoverAge`;
    /// the sender does so when it is made.
    static void clearWorkFolder(const AppPaths& paths, std::filesystem::file_time_type now);
    /// The text for a library that answers it is overloaded (503), naming its host; the cycle
    /// tries again the next time.
    static std::string busyText(std::string_view url);
    /// The key-change text naming the saved library.
    static std::string keyChangedText(std::string_view libraryName);

private:
    struct Link {
        std::optional<std::string> sendError;
        MirrorInbox::Report mirrorReport;
        std::optional<BoxHTTP::Status> remote;
        bool reachable = false;
        bool busy = false;
        bool keyChanged = false;
        std::optional<std::string> currentRoute;
        std::optional<std::string> commandError;
        std::optional<Date> waitingSince;
        std::optional<Date> lastResendAsk;
        /// Counts target changes, so that a cycle can tell that its target is no longer saved.
        std::uint64_t epoch = 0;
    };

    Status snapshot() const;
    std::optional<std::string> setting(std::string_view key) const;
    void putSetting(std::string_view key, const std::optional<std::string>& value) const;
    void adoptLibraryName(const Card& answer, const SenderTarget& target);
    void saveCommands(const std::vector<BoxHTTP::Command>& commands) const;
    void saveAccess(const BoxHTTP::Access& access) const;
    void flushCommands(const BoxClient& client, std::uint64_t epoch);
    void askForFullMirrorIfStuck(const BoxClient& client, Date now, std::uint64_t epoch);
    /// Runs `change` on the link under the lock when the target is still the one of `epoch`.
    template <class F> bool update(std::uint64_t epoch, F&& change);

    Identity identity_;
    std::unique_ptr<MirrorInbox> mirrorInbox_;
    mutable std::mutex lock_;          // guards identity_ and link_
    std::mutex cycle_;                 // one cycle at a time
    mutable std::mutex commandsLock_;  // read-modify-write of the command queue
    Link link_;
    /// Keeps the cycles of other processes on the same data root (a headless run beside the
    /// application) apart from this one's: "send.lock" in the root.
    DataRootLock cycleShared_;
};

}  // namespace quillmere
