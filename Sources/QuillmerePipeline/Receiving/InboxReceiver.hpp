#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "QuillmereCore/Records/Device.hpp"
#include "QuillmereCore/Records/SentFile.hpp"
#include "QuillmereCore/Store/AppSettings.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/SerialQueue.hpp"
#include "QuillmerePipeline/Import/Importer.hpp"
#include "QuillmerePipeline/Receiving/ReceiverBox.hpp"
#include "QuillmerePipeline/Receiving/RemoteRequests.hpp"
#include "QuillmereTransfer/Basics/Bytes.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Box/UsedSignatures.hpp"
#include "QuillmereTransfer/Carriers/CarrierProcess.hpp"
#include "QuillmereTransfer/Carriers/TailnetConfig.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"
#include "QuillmereTransfer/Crypto/EnvelopeMeta.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

namespace quillmere {

class BoxServer;
class Store;

/// The main application's receiving service. Once given a hand-over folder it scans it every
/// 15 seconds: it publishes the library's card, settles pairing requests of devices it already
/// knows, takes in the envelopes that approved recorders left in their inboxes and writes the
/// mirror batches that go back to them. It also carries out the user's device decisions.
///
/// Every public operation runs on the receiver's own serial queue, one at a time, and waits for
/// its result; a scan pass never waits for anything in between, so no other operation runs
/// inside a pass. Make it with `make`: the scan loop holds it weakly between passes.
///
///     auto receiver = InboxReceiver::make(store, identity, [](const auto& report) { … });
///     receiver->start(InboxReceiver::localBox(store->paths));
class InboxReceiver : public std::enable_shared_from_this<InboxReceiver> {
public:
    /// The result of one pass.
    struct Report {
        std::int64_t imported = 0;     // files that became new recordings
        std::int64_t duplicates = 0;   // files or chunks already in the library (envelope deleted)
        std::int64_t refused = 0;      // files that cannot be read as audio (envelope deleted)
        std::int64_t downloading = 0;  // envelopes a cloud drive has not brought down yet
        std::int64_t chunks = 0;       // chunks newly registered
        std::int64_t mirrored = 0;     // mirror batches written
        std::vector<std::string> failed;  // failures worth showing, in the order they happened
        std::vector<Card> requests;       // pairing requests waiting for the user, oldest first
        Date at;  // the end of the pass (the start when there is no hand-over folder)
        bool operator==(const Report&) const = default;
    };

    /// What receiving one envelope did. `refused`: a file whose content can never become a
    /// recording (no audio, or no audio format); it is noted for its device and its envelope
    /// goes, since the same bytes would fail on every pass.
    enum class Outcome { imported, duplicate, chunk, refused };

    using ReportHandler = std::function<void(const Report&)>;

    /// The outside routes that the carriers publish, shared with the router's routes function.
    struct RoutesHolder {
        BoxHTTP::Routes get() const {
            std::lock_guard guard(lock);
            return value;
        }
        void set(BoxHTTP::Routes routes) {
            std::lock_guard guard(lock);
            value = std::move(routes);
        }
        mutable std::mutex lock;
        BoxHTTP::Routes value;
        // Which start of each carrier is the current one (under `lock`): events of a carrier
        // that was stopped or replaced since must not touch the newer one's route.
        std::uint64_t tailnetRun = 0;
        std::uint64_t p2pRun = 0;
    };

    /// What a serve carrier is doing, for the devices page.
    struct CarrierState {
        enum class Kind { needsLogin, ready, failed, off, starting, needsApproval };
        Kind kind = Kind::off;
        /// needsLogin: the sign-in address; ready: the route (overlay) or the node code
        /// (direct); failed: the text shown as it is.
        std::string value;

        static CarrierState needsLogin(std::string url) {
            return {Kind::needsLogin, std::move(url)};
        }
        static CarrierState ready(std::string route) { return {Kind::ready, std::move(route)}; }
        static CarrierState failed(std::string text) { return {Kind::failed, std::move(text)}; }
        static CarrierState off() { return {Kind::off, {}}; }
        static CarrierState starting() { return {Kind::starting, {}}; }
        static CarrierState needsApproval() { return {Kind::needsApproval, {}}; }
        bool operator==(const CarrierState&) const = default;
    };
    using CarrierStateHandler = std::function<void(const CarrierState&)>;

    /// The loop's period.
    static constexpr std::chrono::seconds interval{15};
    /// The least time between two mirror restarts caused by repeated pairing requests of one
    /// device. The request is unsigned: anybody who has seen the device's card can send it
    /// again, and must not be able to make the library rebuild the device's copy every pass.
    static constexpr double mirrorRestartPause = 600;
    /// How far back a device's status answer lists the files it sent that were refused or
    /// already held, and at most how many.
    static constexpr double notTakenSeconds = 7 * 86400.0;
    static constexpr std::int64_t notTakenListed = 50;
    /// At most this many characters of a sent file's name are kept with its outcome.
    static constexpr std::size_t sentNameLength = 200;
    /// Failures of one envelope that stay quiet; the next one and every later one is reported.
    static constexpr int quietAttempts = 4;
    /// The age from which a temporary envelope of the hand-over folder is left over from a
    /// process that died: far beyond the time any upload is allowed (the router writes an
    /// envelope only once its whole body has arrived, and a recorder gives up on a request
    /// after two minutes at most).
    static constexpr std::chrono::seconds leftoverAge{600};

    /// Sets up a stopped receiver (no folder, no loop) over the shared store, first emptying the
    /// library's temporary folder (see `clearTemporaryFolder`). `onReport` is
    /// called after every pass of the loop, on the loop's thread, never inside the receiver; it
    /// must not wait for a thread that may be stopping the receiver (hand the report on instead).
    static std::shared_ptr<InboxReceiver> make(std::shared_ptr<Store> store, Identity identity,
                                               ReportHandler onReport);
    InboxReceiver(const InboxReceiver&) = delete;
    InboxReceiver& operator=(const InboxReceiver&) = delete;
    /// Ends the loop (waiting for a pass under way); a server or carrier the owner started must
    /// be stopped with `stop` first.
    ~InboxReceiver();

    /// Sets the hand-over folder without starting the loop.
    void attach(Box box);
    void attach(std::shared_ptr<const ReceiverBox> box);
    /// Sets the folder and (re)starts the loop, whose first pass begins at once.
    void start(Box box);
    void start(std::shared_ptr<const ReceiverBox> box);
    /// Ends the loop and forgets the folder; a later `scan` gives an empty report. A pass that
    /// the loop had already begun still delivers its (empty) report, before `stop` returns.
    void stop();
    bool isRunning() const;

    /// One pass now; the loop calls it, and so may the owner to refresh at once. Never fails.
    /// Every pass also removes the temporary envelopes of this library in the folder that are
    /// older than `leftoverAge` (see `clearTemporaryEnvelopes`); folders of the library's
    /// inboxes and mirror folders that are links are neither entered nor scanned, each reported
    /// in `failed`.
    Report scan();

    // The user's device decisions: the store first, then the hand-over folder (when one is
    // set). A failing store step throws and leaves the folder alone.

    /// Approves the sender (kind "mac") and writes its approval file; throws the store's or the
    /// folder's error.
    void approve(const Card& card);
    /// Declines the sender and deletes its request file; throws the store's error.
    void decline(const Card& card);
    /// Forgets the device and removes its files from the folder; throws the store's error.
    void remove(std::string_view deviceID);
    /// Switches the device's mirror (the next pass starts a new generation); switching off also
    /// deletes the mirror files waiting in the folder. Throws the store's error.
    void setMirror(std::string_view deviceID, bool enabled);

    /// Receives one envelope file of an approved device (scan uses it; exposed for checks).
    /// Throws on every failure; the envelope is deleted only once what it carried is in the
    /// library, or once a file that can never become a recording is noted as refused. What
    /// became of a file (not of a chunk) is noted for the device (`Store::noteSentFile`).
    Outcome receive(const std::filesystem::path& envelope, const Card& sender, const Device& device,
                    const AppSettings& settings);
    /// Writes the next mirror batches of every approved, mirrored device and returns how many
    /// were written; failures are appended to `failed`. Never throws.
    std::int64_t sendMirrors(const ReceiverBox& box, const std::vector<Device>& devices,
                             const AppSettings& settings, std::vector<std::string>& failed);

    // The serve carriers. Starting one first stops the one of its kind that runs. Every state
    // goes to `onState`: not found, start failures and `starting` at once, on the receiver's
    // queue; the carrier's own events later, on the thread that reads it (never inside the
    // receiver). Nothing restarts a carrier that ended.

    /// qm-overlay in front of the HTTP port, its state in "carriers/tailnet" of the data root.
    void startTailnet(const TailnetConfig& config, std::uint16_t port, CarrierStateHandler onState);
    /// qm-direct in front of the HTTP port, its state in "carriers/p2p" of the data root.
    void startP2P(std::uint16_t port, CarrierStateHandler onState);
    /// Stops the carrier and withdraws its route (the overlay's control address stays).
    void stopTailnet();
    void stopP2P();

    /// Starts the HTTP server over the router on `port` (0: the system's choice), replacing a
    /// running one, whose listener closes first. `onState` receives the server's state texts
    /// on the server's queue; the receiver keeps the last one of the current server. Throws
    /// `TransferError::noBox` while no folder is set, and the server's error when no listener
    /// can be made (the old server then stays, without its listener).
    void startServer(std::uint16_t port, bool advertise,
                     const std::optional<RemoteRequests>& remote,
                     std::function<void(const std::string&)> onState = {});
    /// Stops the server; its state becomes "止まっています".
    void stopServer();
    /// The last state text of the current server.
    std::string serverState() const;

    /// The router's configuration over this receiver's folder: its identity answers hello,
    /// `approvedCard` decides who is approved, the routes come from `routesHolder`. Throws
    /// `TransferError::noBox` while no folder is set. Every server of this receiver shares one
    /// record of used signatures, kept in `usedSignaturesFile`.
    BoxHTTP::Service routerService(const std::optional<RemoteRequests>& remote);
    /// "used-signatures" in the data root: the signatures of requests already answered, so that
    /// none is answered again after a restart.
    static std::filesystem::path usedSignaturesFile(const AppPaths& paths);
    /// "tmp" in the data root: where the router seals each audio answer into a file of its own,
    /// sent from there and removed when the answer ends. What a killed process left there goes
    /// with the folder's sweep at start (`clearTemporaryFolder`).
    static std::filesystem::path answerFolder(const AppPaths& paths);

    const Identity& identity() const { return identity_; }
    const std::shared_ptr<Store>& store() const { return store_; }
    const std::shared_ptr<RoutesHolder>& routesHolder() const { return routesHolder_; }

    // Test hooks; set before `start`.
    /// The clock of pass times, reception times and the mirror restart pause.
    void setClock(std::function<Date()> clock);
    /// The loop's period (15 seconds unless changed).
    void setInterval(std::chrono::nanoseconds period);

    // Helpers that keep no state, for the application before a receiver exists.

    /// The failure text for a hand-over folder whose card cannot be written.
    static std::string describe(const std::exception& error, const Box& box);
    /// The library's identity in "keys/library.json", made with this computer's name on first
    /// use. Throws the file's error.
    static Identity libraryIdentity(const AppPaths& paths);
    /// Loads or makes the identity, gives it the new name and saves it; id and key stay.
    static Identity renameLibrary(const AppPaths& paths, const std::string& name);
    /// `QUILLMERE_BOX` when set and not empty ("~" expanded), else "box" in the data root.
    static Box localBox(const AppPaths& paths);
    /// The key of the mirror scope: "v1;days=<days>;sources=<sorted sources joined by U+001F>".
    static std::string mirrorScope(const AppSettings& settings);
    /// The card of an approved device of the store; nothing for an unknown or declined device
    /// or when the store cannot be read.
    static std::optional<Card> approvedCard(Store& store, std::string_view senderID);
    /// A device's card as the receiver builds it: version 1, id, name, key and creation time.
    static Card card(const Device& device);
    /// The device's files that were refused or already held, as its status answer lists them:
    /// newest first, the last `notTakenListed` of the `notTakenSeconds` before `now`. Throws
    /// the store's error.
    static std::vector<BoxHTTP::NotTaken> notTaken(Store& store, std::string_view deviceID,
                                                   Date now);
    /// Removes everything in "tmp" of the data root, the copies a process that was killed left
    /// there, when the library's process lock ("pipeline.lock") can be had; false, with
    /// nothing removed, while another holder has it. A "tmp" that is a link is not entered.
    static bool clearTemporaryFolder(const AppPaths& paths);
    /// Removes the files that writing an envelope whole leaves while it runs (".", the exact
    /// name of an uploaded envelope or mirror batch, "." and six letters or digits) from the
    /// library's inboxes and mirror folders, when their modification time is `leftoverAge` or
    /// more before `now`. Links and folders stay, and no folder that is a link is entered:
    /// those are returned, to be reported.
    static std::vector<std::filesystem::path>
    clearTemporaryEnvelopes(const Box& box, const std::string& libraryID,
                            std::chrono::system_clock::time_point now);
    /// The failure text for a folder of the hand-over folder that a pass did not enter because
    /// it is a symbolic link.
    static std::string linkedFolderText(const std::filesystem::path& folder);
    /// The audio file extension of received metadata: lower-cased, "m4a" when empty, and only
    /// 1 to 10 characters of a–z and 0–9, since it becomes part of file names; anything else is
    /// `TransferError::badEnvelope`.
    static std::string fileExtension(const EnvelopeMeta& meta);

private:
    struct Key {};

public:
    InboxReceiver(Key, std::shared_ptr<Store> store, Identity identity, ReportHandler onReport);

private:
    struct Loop;

    Report scanHere();
    /// `payload` is the buffer the envelope's payload is opened into; a scan keeps one for all
    /// its envelopes, so that each is written over the last one's bytes.
    Outcome receiveHere(const std::filesystem::path& envelope, const Card& sender,
                        const Device& device, const AppSettings& settings, Bytes& payload);
    Outcome receiveChunk(const Box& folder, const std::filesystem::path& envelope,
                         const EnvelopeMeta& meta, const std::vector<std::uint8_t>& audio,
                         const std::string& source, const Device& device);
    /// For a chunk that is already registered: puts the received copy of its audio in place
    /// when the registered chunk's file is missing or cut short.
    void restoreLostAudio(Date startedAt, std::int64_t seq, const std::string& source,
                          const std::filesystem::path& received, std::uintmax_t size);
    std::int64_t sendMirrorsHere(const ReceiverBox& box, const std::vector<Device>& devices,
                                 const AppSettings& settings, std::vector<std::string>& failed);
    /// Returns the devices whose mirror it restarted.
    std::set<std::string> settleRequests(const std::vector<Device>& devices, Report& report);
    void noteReceived(const Device& device);
    /// Records what became of a sent file under its envelope's name; throws the store's error.
    void noteSentFile(const Device& device, const std::filesystem::path& envelope,
                      const EnvelopeMeta& meta, SentFile::Outcome outcome,
                      std::optional<std::string> reason = std::nullopt);
    /// The same, for a file already in the library: a failure only loses the note.
    void noteSentFileQuietly(const Device& device, const std::filesystem::path& envelope,
                             const EnvelopeMeta& meta, SentFile::Outcome outcome);
    /// On the queue: ends the loop's flag and hands its thread over, for `finishLoop`.
    std::thread cancelLoop();
    void startLoop();
    /// Off the queue: waits for a handed-over loop thread to end (its pass may still be waiting
    /// for the queue), or lets it go when it is the calling thread.
    static void finishLoop(std::thread thread);

    // Fields below are touched on the queue only, except the constants.
    std::shared_ptr<Store> store_;
    Importer importer_;
    const Identity identity_;
    const ReportHandler onReport_;
    std::shared_ptr<Loop> loop_;
    std::thread loopThread_;
    std::shared_ptr<const ReceiverBox> box_;
    std::map<std::string, int> attempts_;
    std::map<std::string, Date> mirrorRestarts_;
    std::shared_ptr<RoutesHolder> routesHolder_ = std::make_shared<RoutesHolder>();
    std::shared_ptr<BoxHTTP::UsedSignatures> usedSignatures_;  // made with the first server
    std::function<Date()> clock_ = &Date::now;
    std::chrono::nanoseconds interval_ = interval;
    std::unique_ptr<BoxServer> server_;
    std::uint64_t serverRun_ = 0;  // which start is the current server
    std::string serverState_ = "止まっています";
    std::unique_ptr<CarrierProcess> tailnet_;
    std::unique_ptr<CarrierProcess> p2p_;
    // Last, so that it goes first: no work of the queue runs on the fields once they go.
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace quillmere
