#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereRecorder/RecorderModel.hpp"
#include "QuillmereRecorderTests/Fakes/FakeBootClock.hpp"
#include "Support/InlineMainExecutor.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// A capture engine that records what the model asked of it; the test hands over chunks and
/// events through the callbacks the model gave it.
class FakeCapture : public CaptureEngine {
public:
    FakeCapture(Recorder::OnChunk onChunk, Recorder::OnEvent onEvent)
        : onChunk(std::move(onChunk)), onEvent(std::move(onEvent)) {}

    void start() override {
        if (startError)
            throw std::runtime_error(*startError);
        if (!running)
            ++starts;
        running = true;
    }
    void stop() override {
        if (running)
            ++stops;
        running = false;
    }
    void setSystemAudio(bool on) override {
        if (on && running && systemError)
            throw std::runtime_error(*systemError);
        systemAudio = on;
    }
    std::optional<double> systemSilentSeconds(Date) const override { return silentSeconds; }
    bool hasTestInput() const override { return testInput; }

    Recorder::OnChunk onChunk;
    Recorder::OnEvent onEvent;
    std::optional<std::string> startError;
    std::optional<std::string> systemError;
    std::optional<double> silentSeconds;
    bool testInput = false;
    bool running = false;
    bool systemAudio = false;
    int starts = 0;
    int stops = 0;
};

/// A Bonjour browser whose results the test delivers.
class FakeBonjourBrowser : public BonjourBrowser {
public:
    void start(const std::string&, Handler handler) override { handler_ = std::move(handler); }
    void deliver(std::vector<Result> results) {
        if (handler_)
            handler_(std::move(results));
    }

private:
    Handler handler_;
};

/// A recorder model over a temporary recorder home with a fake clock, a pumped main thread, a
/// fake capture engine and send cycles that only take the sender's local snapshot (no network).
/// Settings are written into the recorder's library before the model reads them.
class RecorderModelHarness {
public:
    RecorderModelHarness() : home("quillmere-recorder-model") {}

    TempDir home;
    std::shared_ptr<PumpMainExecutor> main = std::make_shared<PumpMainExecutor>();
    std::shared_ptr<FakeBootClock> bootClock = std::make_shared<FakeBootClock>();
    Date now{1'700'000'000};

    /// Written into the settings before start-up; none deletes the key.
    std::map<std::string, std::optional<std::string>> settings;
    /// The sender cannot be made when set (the message of its error).
    std::optional<std::string> senderError;
    /// Changes the snapshot each send cycle returns.
    std::function<void(Sender::Status&)> shapeStatus;
    /// The alternates of every cycle, in order.
    std::vector<std::vector<std::string>> cycles;
    std::vector<std::string> privacyOpened;

    RecorderEnvironment::MicAuthorization mic = RecorderEnvironment::MicAuthorization::authorized;
    /// The answers the model waits for, when `mic` is not determined.
    std::vector<std::function<void(bool)>> micRequests;
    bool loginItem = false;
    std::optional<std::string> loginItemError;

    /// Where the carrier programs are looked up; none finds nothing.
    std::optional<std::filesystem::path> carrierFolder;
    std::filesystem::path aiTool = "/opt/quillmere/Helpers/quillmere";
    /// Runs the sender's work; by default at once on the calling thread.
    std::function<void(std::function<void()>)> senderExecutor;

    std::shared_ptr<FakeCapture> capture;
    FakeBonjourBrowser* bonjour = nullptr;

    /// The data root's folder name inside the temporary home.
    std::string rootName = "Recorder Home";
    std::filesystem::path root() const { return home.path() / rootName; }

    RecorderEnvironment environment() {
        RecorderEnvironment e;
        e.main = main;
        e.bootClock = bootClock;
        e.clock = [this] { return now; };
        e.paths = [this] { return AppPaths(root()); };
        e.computerName = [] { return std::string("Test Recorder"); };
        e.makeSender = [this](const AppPaths& paths, const std::string& name) {
            if (senderError)
                throw std::runtime_error(*senderError);
            auto sender = std::make_shared<Sender>(paths, name);
            for (const auto& [key, value] : settings)
                sender->store->setSettingValue(key, value);
            return sender;
        };
        e.sendCycle = [this](Sender& sender, const std::vector<std::string>& alternates) {
            cycles.push_back(alternates);
            auto status = sender.status();
            if (shapeStatus)
                shapeStatus(status);
            return status;
        };
        e.senderExecutor =
            senderExecutor ? senderExecutor : [](std::function<void()> work) { work(); };
        e.background = [](std::function<void()> work) { work(); };
        e.makeCapture = [this](const std::filesystem::path&, Recorder::OnChunk onChunk,
                               Recorder::OnEvent onEvent) {
            capture = std::make_shared<FakeCapture>(std::move(onChunk), std::move(onEvent));
            return capture;
        };
        e.micAuthorization = [this] { return mic; };
        e.requestMic = [this](std::function<void(bool)> answer) {
            micRequests.push_back(std::move(answer));
        };
        e.loginItemEnabled = [this] { return loginItem; };
        e.setLoginItem = [this](bool on) {
            if (loginItemError)
                throw std::runtime_error(*loginItemError);
            loginItem = on;
        };
        // Never the desktop's settings tools from a test.
        e.openPrivacy = [this](const std::string& anchor) { privacyOpened.push_back(anchor); };
        e.locateCarrier = [this](std::string_view name) -> std::optional<std::filesystem::path> {
            if (!carrierFolder)
                return std::nullopt;
            auto path = *carrierFolder / std::string(name);
            if (!std::filesystem::exists(path))
                return std::nullopt;
            return path;
        };
        e.hello = [](const std::string&, double) -> Card {
            throw std::runtime_error("つながりません");
        };
        e.makeNotificationCenter = [] { return std::unique_ptr<NotificationCenter>(); };
        e.presentationSnapshot = [] { return PresentationCheck::Snapshot(); };
        e.othersPlayingOutput = [] { return false; };
        e.makeBonjourBrowser = [this] {
            auto browser = std::make_unique<FakeBonjourBrowser>();
            bonjour = browser.get();
            return std::unique_ptr<BonjourBrowser>(std::move(browser));
        };
        e.aiToolPath = [this] { return aiTool; };
        e.receiveDiagnostics = false;
        e.makeUpdater = false;
        e.browser.background = [](std::function<void()> work) { work(); };
        e.browser.lists = [](std::function<void()> work) { work(); };
        e.browser.main = std::make_shared<InlineMainExecutor>();
        e.browser.after = [](std::chrono::milliseconds, std::function<void()>) {};
        return e;
    }

    std::shared_ptr<RecorderModel> make() {
        auto model = RecorderModel::create(environment());
        main->pump();
        return model;
    }

    /// A setting as the recorder's library holds it now.
    std::optional<std::string> stored(const RecorderModel& model, std::string_view key) const {
        return model.sender()->store->settingValue(key);
    }
};

}  // namespace quillmere::testing
