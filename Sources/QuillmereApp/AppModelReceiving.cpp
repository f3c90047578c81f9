/*
 * Starts, stops and reports on the service that takes in recordings from other devices, and
 * handles device, library name, menu icon and login item actions. Calls on the receiver pass
 * through one lane of background jobs, and their results are posted back to the main thread, where
 * setters store them and signal changes. The server, the tailnet and P2P have a run counter each,
 * so that a text from a replaced run is dropped. applyReceive brings all three in line with the
 * settings and makes the receiver when it is first needed.
 */
#include <QDesktopServices>
#include <QUrl>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereApp/MenuIcon.hpp"
#include "QuillmereApp/ProblemState.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/ComputerName.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmerePipeline/Engines/Machine.hpp"
#include "QuillmerePipeline/Language/LocalLanguageModel.hpp"
#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"
#include "QuillmerePipeline/Receiving/NetworkAddresses.hpp"
#include "QuillmereSupport/LoginItem.hpp"
#include "QuillmereUI/Desktop/BrowserLinks.hpp"

namespace quillmere {

namespace {

using CarrierState = InboxReceiver::CarrierState;

constexpr const char* approvalText =
    "tailnet の管理者の承認を待っています（Tailscale の管理画面で、このコンピュータを Approve "
    "してください。独自ドメインの tailnet は有料プランが要ることがあります）";

// Strips only the characters in blanks, from both ends, and gives an empty string when nothing
// else is there. For "  ab " first is 2 and last is 3, so substr(2, 2) gives "ab". The callers
// pass ASCII blanks, which never match a byte inside a multi-byte UTF-8 character.
std::string trimmed(const std::string& text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

/// Only an https address with a host is a sign-in link worth opening: anything else that a
/// carrier reports (a file, a script, a custom scheme) would make the desktop run it.
bool isSignInLink(const std::string& text) {
    // QUrl lower-cases the scheme while parsing, so a link written with HTTPS passes the
    // comparison too. Strict mode makes a malformed address invalid instead of repairing it.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty();
}

}  // namespace

/// A queue over the model's background runner: jobs run one at a time, in order, whichever
/// thread the runner uses. Receiver calls must not overtake each other (a stop must never land
/// after the start that followed it).
struct AppModel::ReceiverLane {
    std::function<void(std::function<void()>)> background;
    std::mutex lock;
    std::deque<std::function<void()>> jobs;
    // True from the moment a draining job is handed to the runner until that job finds the queue
    // empty. Read and written only under lock, it keeps a second drain from running beside the
    // first.
    bool running = false;

    // Queues a job and starts a drain if none is active. With A running, a post of B only appends
    // it and returns; the drain takes B once A is done. The lane comes as a shared_ptr because the
    // drain holds on to it, so queued jobs still run after the model lets go of the lane.
    static void post(const std::shared_ptr<ReceiverLane>& lane, std::function<void()> job) {
        {
            std::lock_guard guard(lane->lock);
            lane->jobs.push_back(std::move(job));
            if (lane->running)
                return;
            lane->running = true;
        }
        // Called with the lock released: a runner that ran the job at once on this thread would
        // otherwise wait for a mutex its own caller holds.
        lane->background([lane] {
            for (;;) {
                std::function<void()> next;
                {
                    std::lock_guard guard(lane->lock);
                    // The empty check and the clearing of running share one lock. A job posted at
                    // the same moment is either seen by this loop or finds running false and
                    // starts a new drain, so none is left waiting.
                    if (lane->jobs.empty()) {
                        lane->running = false;
                        return;
                    }
                    next = std::move(lane->jobs.front());
                    lane->jobs.pop_front();
                }
                // Runs outside the lock, so posting stays quick during a long job and a job may
                // itself post to the lane.
                next();
            }
        });
    }
};

// Fills in only the hooks that are still empty; whatever the caller has set stays as it is.
void completeReceivingEnvironment(AppEnvironment& environment) {
    if (!environment.makeRecording) {
        // Copied out so that the stored function does not refer to environment, which may be gone
        // when a recording is made.
        auto main = environment.main;
        environment.makeRecording = [main](std::shared_ptr<Store> store,
                                           std::function<void()> onChunk) {
            LocalRecording::Environment local;
            local.main = main;
            return std::make_shared<LocalRecording>(std::move(store), std::move(onChunk),
                                                    std::move(local));
        };
    }
    if (!environment.loginItemEnabled)
        environment.loginItemEnabled = [] { return LoginItem().isEnabled(); };
    if (!environment.setLoginItemEnabled)
        environment.setLoginItemEnabled = [](bool on) { LoginItem().setEnabled(on); };
    if (!environment.makeReceiver)
        environment.makeReceiver = [](std::shared_ptr<Store> store, Identity identity,
                                      ReceiverService::ReportHandler onReport) {
            return std::static_pointer_cast<ReceiverService>(std::make_shared<InboxReceiverAdapter>(
                std::move(store), std::move(identity), std::move(onReport)));
        };
    if (!environment.addresses)
        environment.addresses = &NetworkAddresses::current;
    if (!environment.computerName)
        environment.computerName = [] { return ComputerName::current(); };
    if (!environment.openURL)
        environment.openURL = [](const std::string& url) {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
        };
}

// Clamps before narrowing, because a bare cast would wrap: 70000 becomes 65535 here instead of
// 4464, and -1 becomes 0.
std::uint16_t AppModel::clampedPort(std::int64_t port) {
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(port, 0, 65535));
}

std::optional<Box> AppModel::box() const {
    if (!store_)
        return std::nullopt;
    return InboxReceiver::localBox(store_->paths);
}

// Queues work for the receiver on the lane, and drops it silently when there is no receiver. The
// job holds the receiver that was current when it was posted, so a later replacement of receiver_
// does not redirect it. work runs on the background runner and must reach the model only through a
// post to main.
void AppModel::onReceiver(std::function<void(ReceiverService&)> work) {
    if (!receiver_)
        return;
    if (!receiverLane_) {
        receiverLane_ = std::make_shared<ReceiverLane>();
        receiverLane_->background = environment_.background;
    }
    ReceiverLane::post(receiverLane_,
                       [receiver = receiver_, work = std::move(work)] { work(*receiver); });
}

// With create set, a missing identity is made under the computer's name; without it the file is
// only read. A failure gives the same empty result as having no identity, so callers need only one
// check.
std::optional<Identity> AppModel::loadIdentity(bool create) {
    if (!store_)
        return std::nullopt;
    const auto file = Identity::libraryFile(store_->paths.root);
    try {
        if (create)
            return Identity::loadOrCreate(file, environment_.computerName());
        return Identity::load(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void AppModel::makeReceiver() {
    auto identity = loadIdentity(true);
    if (!identity)
        return;
    // The card is taken before the identity is moved into the receiver below.
    setLibraryCard(identity->card());
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto main = environment_.main;
    receiver_ = environment_.makeReceiver(store_, std::move(*identity),
                                          [weak, main](const InboxReceiver::Report& report) {
                                              main->post([weak, report] {
                                                  if (auto self = weak.lock())
                                                      self->handle(report);
                                              });
                                          });
}

// Builds the handlers for requests made by other devices. Both only post to the main thread, where
// the browser and the selection may be used, and do nothing once the model is gone.
RemoteRequests AppModel::remoteRequests() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto main = environment_.main;
    auto onMinutes = [weak, main](std::int64_t conversation) {
        main->post([weak, conversation] {
            if (auto self = weak.lock())
                self->browser_->makeMinutes(conversation);
        });
    };
    auto onChanged = [weak, main](std::int64_t conversation) {
        main->post([weak, conversation] {
            auto self = weak.lock();
            if (!self)
                return;
            self->browser_->refreshKeepingSearch();
            // The selection is compared when the post runs, not when the change came in, so the
            // detail reloads only if that conversation is open by then.
            if (self->browser_->selection() == conversation)
                self->raiseDetailRevision();
        });
    };
    return RemoteRequests(store_, std::move(onMinutes), std::move(onChanged));
}

// Can be called again after any settings change: it either starts the server and settles both
// carriers, or stops everything. Without a store it does nothing.
void AppModel::applyReceive() {
    if (!store_)
        return;
    try {
        setDevices(store_->devices());
    } catch (const std::exception&) {
        // Here an unreadable device list is shown as empty, whereas handle keeps the earlier one.
        setDevices({});
    }
    if (settings_.receiveEnabled && writeRefusal_) {
        // Whatever arrived could not be stored: a recorder keeps its chunks until the library
        // can take them, rather than hearing a failure for each.
        setServerState("このライブラリには書き込めないので受け取りません（" + *writeRefusal_ +
                       "）");
        return;
    }
    if (settings_.receiveEnabled) {
        if (!receiver_)
            makeReceiver();
        // makeReceiver leaves receiver_ empty when no identity could be read or made, and then
        // there is nothing to start.
        if (!receiver_)
            return;
        const auto port = clampedPort(settings_.serverPort);
        // Marks this start as the current one. If run 3 is followed by run 4, a text posted by run
        // 3 is compared on the main thread when its turn comes, 3 against 4, and dropped.
        const auto run = ++serverRun_;
        std::weak_ptr<AppModel> weak = weak_from_this();
        auto main = environment_.main;
        auto post = [weak, main, run](std::function<void(AppModel&)> work) {
            main->post([weak, run, work = std::move(work)] {
                auto self = weak.lock();
                if (self && self->serverRun_ == run)
                    work(*self);
            });
        };
        // The box is worked out now, on the main thread, and can be dereferenced because store_
        // was checked at the top. The job then needs nothing from the model.
        onReceiver([box = *box(), port, remote = remoteRequests(), post](ReceiverService& r) {
            r.start(box);
            try {
                r.startServer(port, true, remote, [post](const std::string& text) {
                    post([text](AppModel& self) { self.setServerState(text); });
                });
            } catch (const std::exception& error) {
                // The failure becomes the server's state text and goes no further, so the carrier
                // jobs queued behind this one still run.
                post([text = std::string("待ち受けできません: ") + error.what()](AppModel& self) {
                    self.setServerState(text);
                });
            }
        });
        setServerAddresses(environment_.addresses(port));
        // Both carriers queue their jobs behind the server's, so on the lane they come after
        // r.start.
        applyTailnet("");
        applyP2P();
        return;
    }
    // Off: the receiver stays for the next switch-on, but nothing of it keeps running, and
    // texts of the server or carriers stopped here must not come back afterwards.
    ++serverRun_;
    ++tailnetRun_;
    ++p2pRun_;
    if (receiver_) {
        std::weak_ptr<AppModel> weak = weak_from_this();
        auto main = environment_.main;
        // Copied after the increments above. If receiving is switched on again before the stop is
        // done, applyTailnet and applyP2P raise the counters once more, and the late stopped text
        // does not overwrite the new carrier's state.
        const auto tailnetRun = tailnetRun_, p2pRun = p2pRun_;
        onReceiver([weak, main, tailnetRun, p2pRun](ReceiverService& r) {
            r.stop();
            main->post([weak, tailnetRun, p2pRun] {
                auto self = weak.lock();
                if (!self)
                    return;
                if (self->tailnetRun_ == tailnetRun) {
                    self->setTailnetState(stoppedText);
                    self->setTailnetLogin(std::nullopt);
                }
                if (self->p2pRun_ == p2pRun) {
                    self->setP2PState(stoppedText);
                    self->setP2PNode(std::nullopt);
                }
            });
        });
    }
    // Shown at once, without waiting for the lane; the raised serverRun_ keeps later texts of the
    // old server from replacing it.
    setServerState(stoppedText);
}

// Starts or stops the tailnet to match the settings. Each call counts as a new run, so states from
// the one before are ignored even if the settings are unchanged.
void AppModel::applyTailnet(const std::string& authKey) {
    if (!receiver_)
        return;
    const bool wanted = settings_.receiveEnabled && settings_.tailnetEnabled;
    const auto port = clampedPort(settings_.serverPort);
    const auto run = ++tailnetRun_;
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto main = environment_.main;
    auto post = [weak, main, run](std::function<void(AppModel&)> work) {
        main->post([weak, run, work = std::move(work)] {
            auto self = weak.lock();
            if (self && self->tailnetRun_ == run)
                work(*self);
        });
    };
    if (wanted) {
        // The key also loses line ends, so a pasted "abc\n" is passed on as "abc"; the control
        // address loses only spaces and tabs.
        TailnetConfig config(trimmed(settings_.tailnetControl, " \t"), trimmed(authKey, " \t\r\n"));
        onReceiver([config = std::move(config), port, post](ReceiverService& r) {
            r.startTailnet(config, port, [post](const CarrierState& state) {
                post([state](AppModel& self) { self.applyTailnetState(state); });
            });
        });
    } else {
        // The stopped text is posted after stopTailnet returns, and it takes effect only if no
        // newer run has begun meanwhile.
        onReceiver([post](ReceiverService& r) {
            r.stopTailnet();
            post([](AppModel& self) {
                self.setTailnetState(stoppedText);
                self.setTailnetLogin(std::nullopt);
            });
        });
    }
}

// The meaning of state.value depends on the kind: a sign-in link for needsLogin, a detail put in
// brackets for ready, and the whole message for failed.
void AppModel::applyTailnetState(const CarrierState& state) {
    using Kind = CarrierState::Kind;
    switch (state.kind) {
    case Kind::off:
        setTailnetState(stoppedText);
        break;
    case Kind::starting:
        setTailnetState("始めています");
        break;
    case Kind::needsLogin:
        setTailnetState("サインインを待っています");
        // A link that is not https is never offered for opening.
        setTailnetLogin(isSignInLink(state.value) ? std::optional(state.value) : std::nullopt);
        break;
    case Kind::needsApproval:
        setTailnetState(approvalText);
        setTailnetLogin(std::nullopt);
        break;
    case Kind::ready:
        setTailnetState("受け取れます（" + state.value + "）");
        setTailnetLogin(std::nullopt);
        break;
    case Kind::failed:
        setTailnetState(state.value);
        break;
    }
}

// Works like applyTailnet but with a counter of its own, so restarting one carrier does not
// discard the other's states.
void AppModel::applyP2P() {
    if (!receiver_)
        return;
    const bool wanted = settings_.receiveEnabled && settings_.p2pEnabled;
    const auto port = clampedPort(settings_.serverPort);
    const auto run = ++p2pRun_;
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto main = environment_.main;
    auto post = [weak, main, run](std::function<void(AppModel&)> work) {
        main->post([weak, run, work = std::move(work)] {
            auto self = weak.lock();
            if (self && self->p2pRun_ == run)
                work(*self);
        });
    };
    if (wanted) {
        onReceiver([port, post](ReceiverService& r) {
            r.startP2P(port, [post](const CarrierState& state) {
                post([state](AppModel& self) { self.applyP2PState(state); });
            });
        });
    } else {
        onReceiver([post](ReceiverService& r) {
            r.stopP2P();
            post([](AppModel& self) {
                self.setP2PState(stoppedText);
                self.setP2PNode(std::nullopt);
            });
        });
    }
}

void AppModel::applyP2PState(const CarrierState& state) {
    using Kind = CarrierState::Kind;
    switch (state.kind) {
    case Kind::starting:
        setP2PState("始めています");
        break;
    case Kind::ready:
        setP2PState("受け取れます");
        setP2PNode(state.value);
        break;
    case Kind::failed:
        setP2PState(state.value);
        break;
    // The remaining kinds leave the shown state alone. The stopped text comes from the stop jobs
    // in applyP2P and applyReceive, not from a reported state.
    default:
        break;
    }
}

// The link is checked again right before opening, so the rule holds here whatever has set the
// field. False means that nothing was opened.
bool AppModel::openTailnetLogin() {
    if (!tailnetLogin_ || !isSignInLink(*tailnetLogin_))
        return false;
    environment_.openURL(*tailnetLogin_);
    return true;
}

bool AppModel::openLink(const std::string& url) {
    if (!isBrowserURL(url))
        return false;
    environment_.openURL(url);
    return true;
}

// Takes in one report on the main thread, whether it came from the receiver's callback or from a
// scan in refreshBox.
void AppModel::handle(const InboxReceiver::Report& report) {
    setBoxReport(report);
    if (store_) {
        try {
            setDevices(store_->devices());
        } catch (const std::exception&) {
        }
    }
    // A count that cannot be read stays 0, so it does not wake the pipeline by itself.
    std::int64_t pending = 0;
    if (store_) {
        try {
            pending = store_->pendingChunkCount();
        } catch (const std::exception&) {
        }
    }
    setPendingChunks(pending);
    // Imported recordings change the lists, so everything is reloaded before the wake. Chunks
    // alone change no list but may be work for the pipeline: with imported 0, chunks 0 and 3
    // pending it is still woken.
    if (report.imported > 0) {
        reloadAll();
        onMain([](AppModel& self) { self.wakePipeline(); });
    } else if (report.chunks > 0 || pendingChunks_ > 0) {
        onMain([](AppModel& self) { self.wakePipeline(); });
    }
}

// Updates the card and the addresses at once, and asks for a scan whose report arrives later
// through handle. The scan needs receiving to be on and a receiver to exist.
void AppModel::refreshBox() {
    if (!store_)
        return;
    if (!libraryCard_) {
        // Passes false so that merely refreshing the view does not create an identity for the
        // library.
        if (auto identity = loadIdentity(false))
            setLibraryCard(identity->card());
    }
    setServerAddresses(environment_.addresses(clampedPort(settings_.serverPort)));
    if (settings_.receiveEnabled && receiver_) {
        std::weak_ptr<AppModel> weak = weak_from_this();
        auto main = environment_.main;
        onReceiver([weak, main](ReceiverService& r) {
            auto report = r.scan();
            main->post([weak, report] {
                if (auto self = weak.lock())
                    self->handle(report);
            });
        });
    }
}

// Shared path of the actions that need the receiver: run the action on the lane, report a failure
// on the main thread, then refresh. Without a receiver the action is not run or kept for later;
// only the view is refreshed.
void AppModel::deviceAction(std::function<void(ReceiverService&)> action,
                            std::string failurePrefix) {
    if (refusesWrites())
        return;
    if (!receiver_) {
        refreshBox();
        return;
    }
    std::weak_ptr<AppModel> weak = weak_from_this();
    auto main = environment_.main;
    onReceiver([weak, main, action = std::move(action),
                failurePrefix = std::move(failurePrefix)](ReceiverService& r) {
        std::optional<std::string> failure;
        try {
            action(r);
        } catch (const std::exception& error) {
            // An empty prefix means the failure is not shown, which decline and removeDevice use.
            if (!failurePrefix.empty())
                failure = failurePrefix + errorText::of(error);
        }
        main->post([weak, failure] {
            auto self = weak.lock();
            if (!self)
                return;
            if (failure)
                self->notice(*failure);
            // Runs after a failure too, so the view follows the actual state and not the attempted
            // change. Its scan joins the end of the lane.
            self->refreshBox();
        });
    });
}

void AppModel::approve(const Card& card) {
    // The card travels whole: its key is the one whose check code the user compared, even if a
    // newer request of the same id has arrived since.
    deviceAction([card](ReceiverService& r) { r.approve(card); }, "登録できませんでした: ");
}

void AppModel::decline(const Card& card) {
    deviceAction([card](ReceiverService& r) { r.decline(card); }, "");
}

void AppModel::removeDevice(const Device& device) {
    // Only the id is captured, because the job may run after the caller's device is gone.
    deviceAction([id = device.id](ReceiverService& r) { r.remove(id); }, "");
}

void AppModel::setMirror(const Device& device, bool enabled) {
    deviceAction([id = device.id, enabled](ReceiverService& r) { r.setMirror(id, enabled); },
                 "切り替えられませんでした: ");
}

// Writes straight to the store instead of through the receiver, so the rights can be changed while
// receiving is off.
void AppModel::setDeviceAccess(const Device& device, bool audio, bool edit) {
    if (refusesWrites())
        return;
    if (store_) {
        try {
            store_->setDeviceAccess(device.id, audio, edit);
            // The rights show at once, also while no scan is coming to reload the list.
            setDevices(store_->devices());
        } catch (const std::exception& error) {
            notice("切り替えられませんでした: " + errorText::of(error));
        }
    }
    refreshBox();
}

void AppModel::renameDevice(const Device& device, const std::string& name) {
    const auto newName = trimmed(name, " \t");
    // refusesWrites is asked last, only when there is a real change to store. A name of " Desk\t"
    // for a device called "Desk" trims to the same name and ends here.
    if (newName.empty() || newName == device.name || !store_ || refusesWrites())
        return;
    try {
        store_->renameDevice(device.id, newName);
    } catch (const std::exception&) {
    }
    try {
        setDevices(store_->devices());
    } catch (const std::exception&) {
    }
}

// Uses the loaded card if there is one, otherwise reads the identity without keeping it. The
// result is empty when there is no store or no identity can be had.
std::string AppModel::libraryName() {
    if (!store_)
        return {};
    if (libraryCard_)
        return libraryCard_->name;
    // A read-only library cannot take a new identity: it is named only once it has one.
    if (auto identity = loadIdentity(!writeRefusal_))
        return identity->name;
    return {};
}

void AppModel::renameLibrary(const std::string& name) {
    if (!store_)
        return;
    const auto newName = trimmed(name, " \t\r\n");
    if (newName.empty() || newName == libraryName() || refusesWrites())
        return;
    std::optional<Card> card;
    try {
        // Done before the receiver is touched: if the new name cannot be saved, the old receiver
        // goes on running with the card it has.
        card = InboxReceiver::renameLibrary(store_->paths, newName).card();
    } catch (const std::exception& error) {
        notice("名前を変えられません: " + errorText::of(error));
        return;
    }
    setLibraryCard(std::move(card));
    // The old receiver speaks with the old card: it is stopped, and a new one takes over.
    if (auto old = std::exchange(receiver_, nullptr)) {
        ++serverRun_;
        std::weak_ptr<AppModel> weak = weak_from_this();
        auto main = environment_.main;
        // The same lane is kept for the new receiver. The stop waits for the old receiver's queued
        // jobs, and applyReceive is posted only after the stop returns, so the new server does not
        // start while the old one is still running.
        auto lane = receiverLane_;
        if (!lane) {
            lane = receiverLane_ = std::make_shared<ReceiverLane>();
            lane->background = environment_.background;
        }
        ReceiverLane::post(lane, [old, weak, main] {
            old->stop();
            main->post([weak] {
                if (auto self = weak.lock())
                    self->applyReceive();
            });
        });
    } else {
        applyReceive();
    }
    notice("名前を「" + newName + "」にしました。Recorder には次の見回り（15秒ほど）で伝わります");
}

// Diagnostics, menu-bar icon and login item.

std::map<std::string, std::string> AppModel::problemState() {
    // Collects a snapshot of settings, fields and the library, and leaves the judging to the free
    // function of the same name. It works without a store or a pipeline, so it can also describe a
    // failed start.
    ProblemStateInputs inputs;
    inputs.engines = settings_.engines;
    inputs.whisperVariant = whisperInstalledVariant();
    if (pipeline_) {
        // The pipeline gives a reason only when summaries are not available, so no reason means
        // they are. Without a pipeline the local model under paths_ is asked directly.
        inputs.summariesAvailable = !pipeline_->minutesUnavailableReason();
    } else {
        LocalLanguageModel model(paths_);
        inputs.summariesAvailable = OnDeviceSummarizer::availability(model).available;
    }
    inputs.isProcessing = isProcessing_;
    inputs.unfinishedCount = unfinishedCount_;
    inputs.receiveEnabled = settings_.receiveEnabled;
    inputs.serverState = serverState_;
    inputs.deviceCount = static_cast<std::int64_t>(devices_.size());
    if (recording_)
        inputs.recording = recording_->state();
    inputs.watchFolder = settings_.watchFolder;
    inputs.memoryGB = Machine::memoryGB();
    inputs.chip = Machine::chip();
    inputs.startupError = startupError_;
    if (store_)
        inputs.library = ProblemStateInputs::read(*store_);
    return quillmere::problemState(inputs);
}

void AppModel::setLaunchAtLogin(bool on) {
    try {
        environment_.setLoginItemEnabled(on);
    } catch (const std::exception& error) {
        notice("ログイン時の起動を変えられません: " + errorText::of(error));
    }
    // Read back instead of taken from on, so after a failed change the switch shows what is really
    // set.
    setLaunchAtLoginFlag(environment_.loginItemEnabled());
}

// Worked out afresh from the current fields at each call; watchMenuIcon compares the results to
// notice a change.
std::string AppModel::menuIcon() const {
    MenuIconInputs inputs;
    inputs.startupError = startupError_.has_value();
    if (recording_)
        inputs.recording = MenuIconInputs::of(*recording_);
    inputs.isProcessing = isProcessing_;
    return std::string(quillmere::menuIcon(inputs));
}

// Call it once recording_ is in place, because its signals are connected only here and a recording
// object set later would not be watched. A second call would connect everything twice.
void AppModel::watchMenuIcon() {
    lastMenuIcon_ = menuIcon();
    auto check = [this] {
        auto icon = menuIcon();
        // Many signals leave the icon as it was, so menuIconChanged is emitted only when the name
        // differs from the last one.
        if (icon == lastMenuIcon_)
            return;
        lastMenuIcon_ = std::move(icon);
        emit menuIconChanged();
    };
    // Passing this as the context object makes Qt drop the connection when the model is destroyed,
    // so check does not run with a dead pointer.
    connect(this, &AppModel::isProcessingChanged, this, check);
    if (auto* r = recording_.get()) {
        connect(r, &LocalRecording::stateChanged, this, check);
        connect(r, &LocalRecording::micDeniedChanged, this, check);
        connect(r, &LocalRecording::micSilentChanged, this, check);
        connect(r, &LocalRecording::recordErrorChanged, this, check);
    }
}

// Observed fields.

void AppModel::setLibraryCard(std::optional<Card> value) {
    // The setters from here on share one order: compare, store, emit. An equal value causes no
    // signal, and a slot that reads the field during the signal already finds the new value.
    if (value == libraryCard_)
        return;
    libraryCard_ = std::move(value);
    emit libraryCardChanged();
}

void AppModel::setBoxReport(InboxReceiver::Report value) {
    if (value == boxReport_)
        return;
    boxReport_ = std::move(value);
    emit boxReportChanged();
}

// The vectors are compared element by element in order, so the same devices in another order count
// as a change.
void AppModel::setDevices(std::vector<Device> value) {
    if (value == devices_)
        return;
    devices_ = std::move(value);
    emit devicesChanged();
}

void AppModel::setServerState(std::string value) {
    if (value == serverState_)
        return;
    serverState_ = std::move(value);
    emit serverStateChanged();
}

void AppModel::setServerAddresses(std::vector<std::string> value) {
    if (value == serverAddresses_)
        return;
    serverAddresses_ = std::move(value);
    emit serverAddressesChanged();
}

void AppModel::setTailnetState(std::string value) {
    if (value == tailnetState_)
        return;
    tailnetState_ = std::move(value);
    emit tailnetStateChanged();
}

// An empty value withdraws the link, after which openTailnetLogin returns false.
void AppModel::setTailnetLogin(std::optional<std::string> value) {
    if (value == tailnetLogin_)
        return;
    tailnetLogin_ = std::move(value);
    emit tailnetLoginChanged();
}

void AppModel::setP2PState(std::string value) {
    if (value == p2pState_)
        return;
    p2pState_ = std::move(value);
    emit p2pStateChanged();
}

void AppModel::setP2PNode(std::optional<std::string> value) {
    if (value == p2pNode_)
        return;
    p2pNode_ = std::move(value);
    emit p2pNodeChanged();
}

void AppModel::setPendingChunks(std::int64_t value) {
    if (value == pendingChunks_)
        return;
    pendingChunks_ = value;
    emit pendingChunksChanged();
}

// Changes only the shown flag; the system's login item is written by setLaunchAtLogin.
void AppModel::setLaunchAtLoginFlag(bool value) {
    if (value == launchAtLogin_)
        return;
    launchAtLogin_ = value;
    emit launchAtLoginChanged();
}

}  // namespace quillmere
