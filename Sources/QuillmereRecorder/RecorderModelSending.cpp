/*
 * Runs the send cycles one at a time and repeats them on a timer. tick collects the callbacks and
 * starts runCycle, which hands the work to the sender; cycleEnded then brings the status back into
 * the model, runs the callbacks and starts another cycle if one was asked for meanwhile. The loop
 * is built on those callbacks: each finished cycle arms the timer for the next.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <exception>
#include <utility>

namespace quillmere {

void RecorderModel::startLoop() {
    if (!sender_ || loopRunning_)
        return;
    startDiscovery();
    // Set before the first tick, so a second call can't start a parallel loop.
    loopRunning_ = true;
    emit loopChanged();
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    tick([weak] {
        if (auto self = weak.lock())
            self->scheduleLoop();
    });
}

void RecorderModel::scheduleLoop() {
    // The wait starts when the cycle has ended, on the clock that counts suspended time, so the
    // first cycle after waking from a long sleep runs at once.
    std::weak_ptr<RecorderModel> weak = weak_from_this();
    loopTimer_ =
        environment_.bootClock->after(BootClock::sendLoopInterval, environment_.main, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            self->tick([weak] {
                if (auto again = weak.lock())
                    again->scheduleLoop();
            });
        });
}

// Discovered addresses count only if they belong to the library in the last status; the tailnet
// and p2p addresses follow in that order when present.
std::vector<std::string> RecorderModel::alternates() const {
    std::vector<std::string> list;
    if (status_ && status_->library) {
        for (const auto& found : discovered_)
            if (found.libraryID == status_->library->id)
                list.push_back(found.url);
    }
    if (tailnetURL_)
        list.push_back(*tailnetURL_);
    if (p2pURL_)
        list.push_back(*p2pURL_);
    return list;
}

void RecorderModel::tick(std::function<void()> done) {
    if (!sender_) {
        // Without a sender no cycle will come, so the callback runs at once.
        if (done)
            done();
        return;
    }
    // Added before the running check: three ticks during one cycle lead to a single further cycle,
    // after which all three callbacks run.
    if (done)
        cycleDone_.push_back(std::move(done));
    // One cycle at a time: asks that arrive while one runs become one more cycle after it.
    if (cycleRunning_) {
        cycleWanted_ = true;
        return;
    }
    runCycle();
}

void RecorderModel::kick() {
    onMain([](RecorderModel& self) { self.tick(); });
}

// Reads the status without running a cycle.
void RecorderModel::refresh() {
    if (!sender_)
        return;
    onMain([](RecorderModel& self) { self.setStatus(self.sender_->status()); });
}

void RecorderModel::runCycle() {
    cycleRunning_ = true;
    cycleWanted_ = false;
    // Sets this cycle's callbacks apart from those that arrive while it runs, which wait for the
    // next one.
    runningDone_ = std::move(cycleDone_);
    cycleDone_.clear();
    auto cycle = environment_.sendCycle;
    const std::filesystem::path folder = recordingFolder();
    onSender<Sender::Status>(
        [cycle, folder, alternates = alternates()](Sender& sender) {
            // Done before sending, so a chunk that couldn't be queued earlier can still go out in
            // this cycle.
            retryKeptChunks(folder, *sender.outbox);
            try {
                return cycle(sender, alternates);
            } catch (const std::exception&) {
                // A failed cycle still yields a status, so cycleEnded runs and cycleRunning_ is
                // released; otherwise later ticks would only queue.
                return sender.status();
            }
        },
        [](RecorderModel& self, Sender::Status status) { self.cycleEnded(std::move(status)); });
}

void RecorderModel::cycleEnded(Sender::Status status) {
    noticeNotTaken(status.notTaken);
    setStatus(status);
    // The browser reloads only when the mirror's time differs from the last one seen, not after
    // each cycle.
    if (status.mirror && status.mirror->receivedAt &&
        status.mirror->receivedAt != mirrorReceivedAt_) {
        mirrorReceivedAt_ = status.mirror->receivedAt;
        browser_->reload();
    }
    ensureTailnet();
    ensureP2P();
    // Comes after setStatus, because the check reads status_.
    checkWatch(environment_.clock());

    // Cleared before the callbacks, so one that calls tick can start a cycle directly. That cycle
    // fills runningDone_ again, which is why the callbacks are moved to a local list first.
    cycleRunning_ = false;
    auto done = std::move(runningDone_);
    runningDone_.clear();
    for (auto& callback : done)
        callback();
    // If a callback has already started a cycle, that one covers the waiting asks.
    if (cycleWanted_ && !cycleRunning_)
        runCycle();
}

}  // namespace quillmere
