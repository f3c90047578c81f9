/*
 * Runs the app model against in-memory receivers, so tests can drive receiving without a real
 * server or carrier. The fixture's constructor fills the environment with factories, and each
 * receiver the model asks for is a FakeReceiver whose identity card and report handler the fixture
 * keeps. Tests then push settings, carrier states and reports into the model, and read back the
 * calls the newest receiver logged.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "AppModelFixture.hpp"
#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereApp/ReceiverService.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/Checked.hpp"

namespace quillmere::testing {

inline constexpr const char* computer = "会議室の Mac";

/// A receiver that records what it was asked, in order, keeps the state callbacks for the test
/// to call, and fails where the test says.
class FakeReceiver : public ReceiverService {
public:
    std::vector<std::string> calls;
    std::optional<Box> box;
    std::optional<RemoteRequests> remote;
    std::optional<TailnetConfig> tailnetConfig;
    ServerStateHandler onServer;
    CarrierStateHandler onTailnet;
    CarrierStateHandler onP2P;
    // Shared by three start methods, so an entry is matched to its caller through the order of the
    // starts in calls.
    std::vector<std::uint16_t> ports;  // of every server and carrier start
    std::vector<Card> approved;
    std::vector<Card> declined;
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, bool>> mirrors;
    Report nextScan;
    // Each stays in force until the test clears it. The call is logged before the throw but its
    // result is not stored, so calls shows attempts while approved, declined and mirrors show only
    // successes.
    std::optional<std::string> serverError, approveError, declineError, mirrorError;

    void start(const Box& b) override {
        calls.push_back("start");
        box = b;
    }
    void stop() override { calls.push_back("stop"); }
    Report scan() override {
        calls.push_back("scan");
        return nextScan;
    }
    void startServer(std::uint16_t port, bool advertise, const RemoteRequests& r,
                     ServerStateHandler onState) override {
        calls.push_back(advertise ? "startServer advertised" : "startServer");
        ports.push_back(port);
        // The port is already recorded here, but a throw leaves remote and onServer at their
        // earlier values.
        if (serverError)
            throw std::runtime_error(*serverError);
        remote = r;
        onServer = std::move(onState);
    }
    void startTailnet(const TailnetConfig& config, std::uint16_t port,
                      CarrierStateHandler onState) override {
        calls.push_back("startTailnet");
        ports.push_back(port);
        tailnetConfig = config;
        onTailnet = std::move(onState);
    }
    void stopTailnet() override { calls.push_back("stopTailnet"); }
    void startP2P(std::uint16_t port, CarrierStateHandler onState) override {
        calls.push_back("startP2P");
        ports.push_back(port);
        onP2P = std::move(onState);
    }
    void stopP2P() override { calls.push_back("stopP2P"); }
    void approve(const Card& card) override {
        calls.push_back("approve");
        if (approveError)
            throw std::runtime_error(*approveError);
        approved.push_back(card);
    }
    void decline(const Card& card) override {
        calls.push_back("decline");
        if (declineError)
            throw std::runtime_error(*declineError);
        declined.push_back(card);
    }
    void remove(const std::string& id) override {
        calls.push_back("remove");
        removed.push_back(id);
    }
    void setMirror(const std::string& id, bool enabled) override {
        calls.push_back("setMirror");
        if (mirrorError)
            throw std::runtime_error(*mirrorError);
        mirrors.emplace_back(id, enabled);
    }
};

/// The model over fake receivers (one per receiver the model makes), fixed addresses, a fixed
/// computer name and a recorded browser.
struct ReceivingFixture : AppModelFixture {
    std::vector<std::shared_ptr<FakeReceiver>> receivers;
    std::vector<Card> identities;  // the card each receiver was made for
    ReceiverService::ReportHandler onReport;
    std::vector<std::string> opened;

    ReceivingFixture() {
        // Writes to the fixture through this, so the fixture must outlive any use of the factory.
        // identities and receivers grow in step, so one index fits both, while onReport is
        // overwritten and belongs to the newest receiver.
        environment.makeReceiver = [this](std::shared_ptr<Store>, Identity identity,
                                          ReceiverService::ReportHandler report) {
            identities.push_back(identity.card());
            onReport = std::move(report);
            receivers.push_back(std::make_shared<FakeReceiver>());
            return std::static_pointer_cast<ReceiverService>(
                quillmere::testing::lastItem(receivers));
        };
        environment.addresses = [](std::uint16_t port) {
            return std::vector<std::string>{"http://test.local:" + std::to_string(port)};
        };
        environment.computerName = [] { return std::string(computer); };
        environment.openURL = [this](const std::string& url) { opened.push_back(url); };
        // Hands back a null pointer, so the model gets no LocalRecording here.
        environment.makeRecording = [](std::shared_ptr<Store>, std::function<void()>) {
            return std::shared_ptr<LocalRecording>();
        };
    }

    // The newest receiver, so the model must have made one first. The reference stays good when
    // another is made, because receivers shares ownership of each.
    FakeReceiver& receiver() { return *quillmere::testing::lastItem(receivers); }

    /// Changes settings the way a settings page does: in place, then saved.
    void change(const std::function<void(AppSettings&)>& edit) {
        model->editSettings(edit);
        model->saveSettings();
        settle();
    }
    // Writes straight to the store, past the model. It edits a fresh AppSettings, so whatever the
    // edit leaves alone is saved at its default and not at the stored value.
    void storeSettings(const std::function<void(AppSettings&)>& edit) {
        AppSettings settings;
        edit(settings);
        library.store().saveSettings(settings);
    }
    // Needs startTailnet to have run on the newest receiver, since that call supplies the handler;
    // p2p needs startP2P in the same way.
    void tailnet(const ReceiverService::CarrierState& state) {
        receiver().onTailnet(state);
        settle();
    }
    void p2p(const ReceiverService::CarrierState& state) {
        receiver().onP2P(state);
        settle();
    }
    // Delivers a report the model did not ask for, unlike nextScan, which reaches it as the result
    // of scan().
    void report(const ReceiverService::Report& report) {
        onReport(report);
        settle();
    }
    // Saves the device as already approved, directly in the store, so the fake's approve() is not
    // involved and its approved list does not change.
    void addDevice(const std::string& id, const std::string& name) {
        library.store().saveDevice(id, name, "mac", "a2V5", Device::Status::approved);
    }
};

}  // namespace quillmere::testing
