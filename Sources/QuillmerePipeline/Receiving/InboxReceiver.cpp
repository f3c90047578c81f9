#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmereCore/System/ComputerName.hpp"
#include "QuillmerePipeline/Receiving/BoxServer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include "QuillmereCore/SQL/DiskProblem.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/Platform.hpp"
#include "QuillmereCore/System/PrivateFiles.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmerePipeline/Pipeline/TemporaryFolder.hpp"
#include "QuillmerePipeline/Receiving/RemoteRequests.hpp"
#include "QuillmereTransfer/Basics/TransferError.hpp"

namespace quillmere {

namespace fs = std::filesystem;

/// The scan loop's cancellation flag and its interruptible sleep, shared by the receiver and the
/// loop's thread, which outlives neither the flag nor its own copy of it.
struct InboxReceiver::Loop {
    std::mutex lock;
    std::condition_variable wake;
    bool cancelled = false;

    void cancel() {
        {
            std::lock_guard guard(lock);
            cancelled = true;
        }
        wake.notify_all();
    }
    bool isCancelled() {
        std::lock_guard guard(lock);
        return cancelled;
    }
    /// Sleeps for `period` on the steady clock; true when cancelled meanwhile.
    bool sleep(std::chrono::nanoseconds period) {
        std::unique_lock guard(lock);
        return wake.wait_for(guard, period, [this] { return cancelled; });
    }
};

std::shared_ptr<InboxReceiver> InboxReceiver::make(std::shared_ptr<Store> store, Identity identity,
                                                   ReportHandler onReport) {
    // Before the receiver can write anything there: what lies in the folder now is left over.
    if (store)
        clearTemporaryFolder(store->paths);
    return std::make_shared<InboxReceiver>(Key{}, std::move(store), std::move(identity),
                                           std::move(onReport));
}

InboxReceiver::InboxReceiver(Key, std::shared_ptr<Store> store, Identity identity,
                             ReportHandler onReport)
    : store_(store), importer_(std::move(store)), identity_(std::move(identity)),
      onReport_(std::move(onReport)),
      queue_(std::make_unique<SerialQueue>("app.quillmere.receiver")) {}

InboxReceiver::~InboxReceiver() {
    // Nobody else holds the receiver now, so the queue is idle and the fields are ours.
    finishLoop(cancelLoop());
}

void InboxReceiver::setClock(std::function<Date()> clock) {
    queue_->sync([&] { clock_ = std::move(clock); });
}

void InboxReceiver::setInterval(std::chrono::nanoseconds period) {
    queue_->sync([&] { interval_ = period; });
}

void InboxReceiver::attach(Box box) { attach(std::make_shared<const ReceiverBox>(std::move(box))); }

void InboxReceiver::attach(std::shared_ptr<const ReceiverBox> box) {
    queue_->sync([&] { box_ = std::move(box); });
}

void InboxReceiver::start(Box box) { start(std::make_shared<const ReceiverBox>(std::move(box))); }

void InboxReceiver::start(std::shared_ptr<const ReceiverBox> box) {
    finishLoop(queue_->sync([&] {
        std::thread old = cancelLoop();
        box_ = std::move(box);
        startLoop();
        return old;
    }));
}

void InboxReceiver::stop() {
    finishLoop(queue_->sync([&] {
        std::thread old = cancelLoop();
        box_.reset();
        return old;
    }));
    // Receiving switched off: no way in stays open.
    stopServer();
    stopTailnet();
    stopP2P();
}

bool InboxReceiver::isRunning() const {
    return queue_->sync([&] { return loop_ != nullptr; });
}

std::thread InboxReceiver::cancelLoop() {
    if (loop_)
        loop_->cancel();
    loop_.reset();
    return std::move(loopThread_);
}

void InboxReceiver::finishLoop(std::thread thread) {
    if (!thread.joinable())
        return;
    // The loop's own thread may end the loop from its report handler, or let go of the last
    // reference after a pass; it cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

void InboxReceiver::startLoop() {
    auto loop = std::make_shared<Loop>();
    loop_ = loop;
    std::weak_ptr<InboxReceiver> weak = weak_from_this();
    const auto period = interval_;
    // The thread holds the receiver only for the pass itself, so that letting go of the receiver
    // ends the loop, and it reports outside the receiver, so that a slow handler holds up
    // nothing.
    loopThread_ = std::thread([loop, weak, period] {
        while (!loop->isCancelled()) {
            Report report;
            ReportHandler onReport;
            {
                auto self = weak.lock();
                if (!self)
                    return;
                report = self->scan();
                onReport = self->onReport_;
            }
            if (onReport)
                onReport(report);
            if (loop->sleep(period))
                return;
        }
    });
}

InboxReceiver::Report InboxReceiver::scan() {
    return queue_->sync([&] { return scanHere(); });
}

InboxReceiver::Report InboxReceiver::scanHere() {
    Report report;
    report.at = clock_();
    if (!box_)
        return report;
    // Held for the whole pass: a `stop` cannot come in between, but the pointer stays valid
    // whatever happens to the field.
    const std::shared_ptr<const ReceiverBox> box = box_;
    // On every pass, since what a crash just left is only old enough to go some passes later.
    const auto links =
        clearTemporaryEnvelopes(box->box(), identity_.id, std::chrono::system_clock::now());

    try {
        box->publish(identity_.card());
    } catch (const std::exception& error) {
        report.failed.push_back(describe(error, box->box()));
    }
    // The envelope listings below never follow these either; saying so is all that is left.
    for (const auto& link : links)
        report.failed.push_back(linkedFolderText(link));

    std::vector<Device> devices;
    try {
        devices = store_->devices();
    } catch (const std::exception&) {
        devices.clear();
    }

    const std::set<std::string> restarted = settleRequests(devices, report);

    AppSettings settings;
    try {
        settings = store_->loadSettings();
    } catch (const std::exception&) {
        settings = AppSettings();
    }

    Bytes payload;  // one buffer for every envelope's payload
    for (const Device& device : devices) {
        if (device.status != Device::Status::approved)
            continue;
        const Card sender = card(device);
        for (const Box::Item& item : box->envelopes(identity_.id, device.id)) {
            if (!item.isLocal) {
                ++report.downloading;
                continue;
            }
            const std::string name = item.url.filename().string();
            try {
                switch (receiveHere(item.url, sender, device, settings, payload)) {
                case Outcome::imported:
                    ++report.imported;
                    break;
                case Outcome::duplicate:
                    ++report.duplicates;
                    break;
                case Outcome::chunk:
                    ++report.chunks;
                    break;
                case Outcome::refused:
                    ++report.refused;
                    break;
                }
                attempts_.erase(name);
            } catch (const std::exception& error) {
                // A cloud drive may hand over a file before it is whole, so the first failures
                // of an envelope are expected and stay quiet.
                const int count = ++attempts_[name];
                // A full or unwritable library disk is no file still on its way: it is said at
                // the first pass that meets it, in words, not as the file system's message.
                const auto disk = DiskProblem::of(error, store_->paths.root);
                if (disk || count > quietAttempts) {
                    const std::string description = disk ? disk->description() : error.what();
                    report.failed.push_back(device.name + ": " + description);
                    try {
                        store_->noteDeviceError(device.id, description);
                    } catch (const std::exception&) {
                    }
                }
            }
        }
    }

    // A device whose mirror was just restarted waits for the next pass: this pass still holds
    // its old progress, and recording a batch under it would put the old scope key back and
    // lose the restart.
    std::vector<Device> mirrored;
    for (const Device& device : devices)
        if (!restarted.count(device.id))
            mirrored.push_back(device);
    report.mirrored = sendMirrorsHere(*box, mirrored, settings, report.failed);
    report.at = clock_();
    return report;
}

std::set<std::string> InboxReceiver::settleRequests(const std::vector<Device>& devices,
                                                    Report& report) {
    const Date now = clock_();
    std::set<std::string> restarted;
    for (const Card& request : box_->requests(identity_.id)) {
        const auto known = std::find_if(devices.begin(), devices.end(),
                                        [&](const Device& d) { return d.id == request.id; });
        if (known == devices.end() || known->publicKey != request.publicKey) {
            report.requests.push_back(request);
            continue;
        }
        if (known->status == Device::Status::declined) {
            box_->decline(request.id, identity_.id);
            continue;
        }
        try {
            box_->approve(request, identity_.id);
        } catch (const std::exception&) {
        }
        // A recorder asks again when its copy seems stuck; a new generation rebuilds it.
        if (!known->mirror)
            continue;
        const auto last = mirrorRestarts_.find(known->id);
        if (last != mirrorRestarts_.end() && now.since(last->second) < mirrorRestartPause &&
            now.since(last->second) >= 0)
            continue;
        try {
            store_->setMirror(known->id, true);
            mirrorRestarts_[known->id] = now;
            restarted.insert(known->id);
        } catch (const std::exception&) {
        }
    }
    return restarted;
}

void InboxReceiver::approve(const Card& sender) {
    queue_->sync([&] {
        store_->saveDevice(sender.id, sender.name, "mac", sender.publicKey,
                           Device::Status::approved);
        if (box_)
            box_->approve(sender, identity_.id);
    });
}

void InboxReceiver::decline(const Card& sender) {
    queue_->sync([&] {
        store_->saveDevice(sender.id, sender.name, "mac", sender.publicKey,
                           Device::Status::declined);
        if (box_)
            box_->decline(sender.id, identity_.id);
    });
}

void InboxReceiver::remove(std::string_view deviceID) {
    queue_->sync([&] {
        store_->deleteDevice(deviceID);
        if (box_)
            box_->revoke(deviceID, identity_.id);
    });
}

void InboxReceiver::setMirror(std::string_view deviceID, bool enabled) {
    queue_->sync([&] {
        store_->setMirror(deviceID, enabled);
        if (!enabled && box_)
            box_->clearMirrors(identity_.id, deviceID, std::numeric_limits<std::int64_t>::max());
    });
}

InboxReceiver::Outcome InboxReceiver::receive(const fs::path& envelope, const Card& sender,
                                              const Device& device, const AppSettings& settings) {
    return queue_->sync([&] {
        Bytes payload;
        return receiveHere(envelope, sender, device, settings, payload);
    });
}

std::int64_t InboxReceiver::sendMirrors(const ReceiverBox& box, const std::vector<Device>& devices,
                                        const AppSettings& settings,
                                        std::vector<std::string>& failed) {
    return queue_->sync([&] { return sendMirrorsHere(box, devices, settings, failed); });
}

BoxHTTP::Service InboxReceiver::routerService(const std::optional<RemoteRequests>& remote) {
    return queue_->sync([&] {
        if (!box_)
            throw TransferError::noBox();
        std::weak_ptr<Store> store = store_;
        auto routes = routesHolder_;
        std::optional<BoxHTTP::Remote> handlers;
        if (remote)
            handlers = remote->remote();
        if (!usedSignatures_) {
            // A root that cannot be made leaves the record unwritable, and it refuses every
            // signed request rather than forget what it answered.
            try {
                privateFiles::createDirectories(store_->paths.root);
            } catch (const std::exception&) {
            }
            usedSignatures_ = std::make_shared<BoxHTTP::UsedSignatures>(
                usedSignaturesFile(store_->paths), Date::now());
        }
        BoxHTTP::Service service(
            box_->box(), identity_,
            [store](const std::string& sender) -> std::optional<Card> {
                auto shared = store.lock();
                if (!shared)
                    return std::nullopt;
                return approvedCard(*shared, sender);
            },
            [routes] { return routes->get(); }, std::move(handlers));
        service.notTaken = [store, clock = clock_](const std::string& sender) {
            auto shared = store.lock();
            return shared ? notTaken(*shared, sender, clock()) : std::vector<BoxHTTP::NotTaken>();
        };
        service.used = usedSignatures_;
        service.answerFolder = answerFolder(store_->paths);
        return service;
    });
}

std::filesystem::path InboxReceiver::usedSignaturesFile(const AppPaths& paths) {
    return paths.root / "used-signatures";
}

std::filesystem::path InboxReceiver::answerFolder(const AppPaths& paths) {
    return TemporaryFolder::of(paths);
}

// Helpers without state.

std::string InboxReceiver::linkedFolderText(const fs::path& folder) {
    return "受け取りのフォルダの中にリンクのフォルダがあるので、開かずに飛ばしました（" +
           folder.string() + "）";
}

std::string InboxReceiver::describe(const std::exception& error, const Box& box) {
    return "受け取りのフォルダに書けません（" + box.root.string() + "）: " + error.what();
}

Identity InboxReceiver::libraryIdentity(const AppPaths& paths) {
    privateFiles::createDirectories(paths.keys());
    return Identity::loadOrCreate(Identity::libraryFile(paths.root), ComputerName::current());
}

Identity InboxReceiver::renameLibrary(const AppPaths& paths, const std::string& name) {
    Identity identity = libraryIdentity(paths);
    identity.name = name;
    identity.save(Identity::libraryFile(paths.root));
    return identity;
}

namespace {

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return {};
}

}  // namespace

Box InboxReceiver::localBox(const AppPaths& paths) {
    const char* value = std::getenv("QUILLMERE_BOX");
    if (!value || !*value)
        return Box(paths.root / "box");
    const std::string text = value;
    if (text == "~")
        return Box(homeFolder());
    if (text.starts_with("~/"))
        return Box(homeFolder() / text.substr(2));
    return Box(text);
}

std::string InboxReceiver::mirrorScope(const AppSettings& settings) {
    std::vector<std::string> sources = settings.aiSources;
    std::sort(sources.begin(), sources.end());
    std::string key = "v1;days=" + std::to_string(settings.aiScopeDays) + ";sources=";
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i > 0)
            key += '\x1f';
        key += sources[i];
    }
    return key;
}

std::optional<Card> InboxReceiver::approvedCard(Store& store, std::string_view senderID) {
    try {
        const auto device = store.device(senderID);
        if (!device || device->status != Device::Status::approved)
            return std::nullopt;
        return card(*device);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Card InboxReceiver::card(const Device& device) {
    return Card::make(device.id, device.name, device.publicKey, device.createdAt);
}

}  // namespace quillmere
