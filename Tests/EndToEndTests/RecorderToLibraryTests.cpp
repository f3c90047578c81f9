// A recorder and the main application's library in one process, talking HTTP over 127.0.0.1:
// pairing with the check code confirmed on both sides, nothing uploaded before, then a file
// that arrives and is transcribed by the library's pipeline.

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/PipelineService.hpp"
#include "QuillmereApp/Settings/DevicesSettingsPage.hpp"
#include "QuillmereCore/Search/SearchFilter.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscribing.hpp"
#include "QuillmerePipeline/Pipeline/Pipeline.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmereRecorder/Pages/PairingView.hpp"
#include "QuillmereRecorder/RecorderModel.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "QuillmereUI/Player/FakeFilePlayer.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/InlineMainExecutor.hpp"
#include "Support/ProgramRun.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* spokenText = "きょうの かいぎを はじめます";

bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

/// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

/// The system speech engine replaced by one that hears the same sentence in every file.
class ScriptedTranscriber : public SystemSpeechTranscribing {
public:
    std::string resolveLocale(std::string_view identifier) const override {
        return std::string(identifier);
    }
    bool assetsInstalled(std::string_view) const override { return true; }
    void installAssets(std::string_view, const Progress&) override {}
    std::vector<SegmentDraft> transcribe(const fs::path&, std::string_view, const Progress&,
                                         std::stop_token) override {
        std::lock_guard guard(lock);
        ++files;
        return {SegmentDraft(0, 1.5, spokenText)};
    }
    std::mutex lock;
    int files = 0;
};

/// The library's real pipeline with the scripted speech engine and no language model.
class ScriptedPipeline : public PipelineService {
public:
    ScriptedPipeline(std::shared_ptr<Store> store, std::shared_ptr<ScriptedTranscriber> engine) {
        Pipeline::Services services;
        services.transcriber = std::move(engine);
        services.skipLine = [](const std::string&) {};
        pipeline_ = std::make_unique<Pipeline>(std::move(store), std::move(services));
    }
    std::shared_ptr<PipelineEventStream> events() override { return pipeline_->events(); }
    void kick() override { pipeline_->kick(); }
    std::int64_t backfill(const std::string& engine) override {
        return pipeline_->backfill(engine);
    }
    std::int64_t backfillSpeakers() override { return pipeline_->backfillSpeakers(); }
    void retranscribe(std::int64_t id) override { pipeline_->retranscribe(id); }
    void makeMinutes(std::int64_t, const std::function<void(double)>&) override {}
    void prepareSpeakerModels() override {}
    std::optional<std::string> minutesUnavailableReason() override { return "なし"; }

private:
    std::unique_ptr<Pipeline> pipeline_;
};

class RecorderToLibraryTests : public ::testing::Test {
protected:
    testing::TempDir dir{"quillmere-end-to-end"};
    std::shared_ptr<testing::PumpMainExecutor> main = std::make_shared<testing::PumpMainExecutor>();
    std::shared_ptr<ScriptedTranscriber> engine = std::make_shared<ScriptedTranscriber>();
    std::shared_ptr<FakeFilePlayers> players = std::make_shared<FakeFilePlayers>();
    std::uint16_t port = freePort();
    std::shared_ptr<AppModel> library;

    testing::RecorderModelHarness recorderHarness;
    std::shared_ptr<RecorderModel> recorder;

    void TearDown() override {
        // The recorder first, so that its cycles end before the library's server goes.
        recorder.reset();
        library.reset();
        for (int i = 0; i < 20; ++i)
            pumpOnce();
    }

    void pumpOnce() {
        main->pump();
        recorderHarness.main->pump();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(10ms);
    }

    /// Runs both main threads until `done` holds or the time is up.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pumpOnce();
            if (done())
                return true;
        }
        return done();
    }

    AppModel& makeLibrary() {
        AppPaths paths(dir / "library");
        {
            Store store(paths, false);
            AppSettings settings;
            settings.receiveEnabled = true;
            settings.serverPort = port;
            store.saveSettings(settings);
        }
        AppEnvironment e;
        e.main = main;
        e.paths = [paths] { return paths; };
        e.makePipeline = [this](std::shared_ptr<Store> store) {
            return std::static_pointer_cast<PipelineService>(
                std::make_shared<ScriptedPipeline>(std::move(store), engine));
        };
        e.makeRecording = [](std::shared_ptr<Store>, std::function<void()>) {
            return std::shared_ptr<LocalRecording>();
        };
        e.addresses = [](std::uint16_t p) {
            return std::vector<std::string>{"http://127.0.0.1:" + std::to_string(p)};
        };
        e.computerName = [] { return std::string("書斎のコンピュータ"); };
        e.openURL = [](const std::string&) {};
        e.loginItemEnabled = [] { return false; };
        e.setLoginItemEnabled = [](bool) {};
        e.receiveDiagnostics = false;
        e.models.download = [](const AppPaths&, const std::string&,
                               const std::function<void(double)>&) {};
        e.models.remove = [](const AppPaths&, const std::string&) {};
        e.models.isInstalled = [](const AppPaths&, const std::string&) { return false; };
        e.models.installedVariant = [](const AppPaths&) { return std::optional<std::string>(); };
        e.models.speakerModelsInstalled = [](const AppPaths&) { return false; };
        e.browser.background = [](std::function<void()> work) { work(); };
        e.browser.lists = [](std::function<void()> work) { work(); };
        e.browser.main = std::make_shared<testing::InlineMainExecutor>();
        e.browser.after = [](std::chrono::milliseconds, std::function<void()>) {};
        e.browser.copyText = [](const std::string&) {};
        e.browser.openFile = FakeFilePlayers::opener(players);
        e.chooser.files = [](const std::string&) { return std::optional<std::vector<fs::path>>(); };
        e.chooser.folder = [](const std::string&) { return std::optional<fs::path>(); };
        e.voiceMemosFolder = [] { return std::optional<fs::path>(); };
        library = AppModel::create(e);
        return *library;
    }

    RecorderModel& makeRecorder() {
        RecorderEnvironment e = recorderHarness.environment();
        // The real link: a sender on its own data root, real send cycles, hello over HTTP and
        // blocking work on the model's own threads.
        e.clock = [] { return Date::now(); };
        e.makeSender = {};
        e.sendCycle = {};
        e.senderExecutor = {};
        e.background = {};
        e.hello = {};
        recorder = RecorderModel::create(e);
        recorderHarness.main->pump();
        return *recorder;
    }

    /// One send cycle of the recorder, waited for.
    bool cycle() {
        bool done = false;
        recorder->tick([&] { done = true; });
        return waitFor([&] { return done; });
    }

    /// Envelopes the library's hand-over folder holds for the recorder.
    std::size_t inboxEnvelopes() {
        const auto box = library->box();
        const auto card = library->libraryCard();
        if (!box || !card || !recorder->sender())
            return 0;
        const fs::path inbox = box->inbox(card->id, recorder->sender()->identity().id);
        std::error_code error;
        std::size_t count = 0;
        for (fs::recursive_directory_iterator it(inbox, error), end; !error && it != end;
             it.increment(error))
            if (it->is_regular_file())
                ++count;
        return count;
    }

    /// The check codes shown in a part of a page ("確認コード 123-456").
    static std::vector<std::string> codesIn(QWidget& part) {
        std::vector<std::string> codes;
        for (auto* label : part.findChildren<QLabel*>())
            if (label->text().startsWith("確認コード "))
                codes.push_back(label->text().mid(6).toStdString());
        return codes;
    }

    std::vector<Conversation> conversations() {
        return library->store()->conversations(SearchFilter{}, 10);
    }
};

TEST_F(RecorderToLibraryTests, PairsWithTheSameCheckCodeUploadsOnlyAfterApprovalAndTranscribes) {
    ASSERT_NE(port, 0);
    AppModel& lib = makeLibrary();
    if (!waitFor([&] { return lib.serverState() == "受け取れます" || lib.libraryCard(); }, 10s) ||
        !lib.libraryCard()) {
        if (inCI())
            FAIL() << "the library did not start receiving: " << lib.serverState();
        GTEST_SKIP() << "the library did not start receiving: " << lib.serverState();
    }
    // The recorder's recording path was killed (SIGKILL) 30 s into a chunk: its start queues
    // what reached the disk, which goes to the library with the rest once paired.
    {
        testing::ProgramRun run(QUILLMERE_CHUNK_WRITER_PROGRAM,
                                {(recorderHarness.root() / "recording").string(), "30"}, {},
                                dir.path());
        ASSERT_TRUE(waitFor(
            [&] { return run.output().find("written ") != std::string::npos || !run.running(); },
            120s));
        ASSERT_TRUE(run.running()) << run.errors();
        run.signal(SIGKILL);
        ASSERT_EQ(run.wait(60), 128 + SIGKILL);
    }
    RecorderModel& rec = makeRecorder();
    ASSERT_TRUE(rec.sender());
    ASSERT_EQ(rec.sender()->outbox->items().size(), 1u);
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    // A recording handed over before pairing stays on the recorder.
    const fs::path wav = dir / "2026-12-15 10.30.00 会議.wav";
    testing::writeWav(wav, testing::tone(2.0, 16000), 16000, 1);
    rec.sendFiles({wav});
    ASSERT_TRUE(waitFor([&] {
        return !rec.fileJobs().empty() && quillmere::testing::item(rec.fileJobs(), 0).state ==
                                              RecorderModel::FileJob::Kind::queued;
    }));
    ASSERT_EQ(rec.sender()->outbox->items().size(), 2u);

    // The recorder's pairing page: the library that answered hello, with the check code.
    RecorderContext context{rec,
                            [](const QString&) {},
                            [](const QString&) {},
                            [] {},
                            [] {},
                            [](const std::string&) { return false; }};
    PairingView pairing(context);
    pairing.resize(700, 900);
    pairing.show();
    rec.connect(url);
    ASSERT_TRUE(waitFor([&] { return pairing.findChild<QPushButton*>("requestButton"); }))
        << rec.notice().value_or("");
    EXPECT_EQ(rec.candidate()->card, *lib.libraryCard());
    const std::vector<std::string> recorderCodes =
        codesIn(*pairing.findChild<QWidget*>("candidate"));
    ASSERT_EQ(recorderCodes.size(), 1u);
    EXPECT_EQ(recorderCodes[0], rec.candidate()->checkCode);
    ASSERT_EQ(recorderCodes[0].size(), 7u);  // ddd-ddd

    // Asking before the user confirmed the code saves no destination.
    rec.request(rec.candidate()->card, rec.candidate()->url);
    pumpOnce();
    EXPECT_FALSE(rec.sender()->target());

    // The request goes out; the library lists it with the same code on its devices page.
    pairing.findChild<QPushButton*>("requestButton")->click();
    ASSERT_TRUE(waitFor([&] { return pairing.findChild<QPushButton*>("confirmButton"); }))
        << rec.notice().value_or("");
    DevicesSettingsPage page(lib);
    page.resize(700, 900);
    page.show();
    const std::string recorderID = rec.sender()->identity().id;
    QWidget* request = nullptr;
    ASSERT_TRUE(waitFor([&] {
        lib.refreshBox();
        request = page.findChild<QWidget*>(QString::fromStdString("request:" + recorderID));
        return request != nullptr;
    }));
    EXPECT_EQ(codesIn(*request), recorderCodes);

    // Offered but not yet confirmed on the recorder: a send cycle uploads nothing.
    ASSERT_TRUE(cycle());
    EXPECT_FALSE(rec.sender()->target());
    EXPECT_EQ(rec.sender()->outbox->items().size(), 2u);
    EXPECT_EQ(inboxEnvelopes(), 0u);

    // The user confirms the same number on the recorder: the library becomes the destination.
    pairing.findChild<QPushButton*>("confirmButton")->click();
    ASSERT_TRUE(waitFor([&] { return !rec.candidate() && rec.sender()->target(); }))
        << rec.notice().value_or("");

    // Requested but not approved: a send cycle uploads nothing.
    ASSERT_TRUE(cycle());
    ASSERT_TRUE(rec.status());
    EXPECT_EQ(rec.status()->libraryStatus, Box::PairingStatus::requested);
    EXPECT_EQ(rec.sender()->outbox->items().size(), 2u);
    EXPECT_EQ(inboxEnvelopes(), 0u);
    EXPECT_TRUE(conversations().empty());

    // The user approves on the library; the next cycle sends the file.
    QPushButton* approve = nullptr;
    for (auto* button : request->findChildren<QPushButton*>())
        if (button->text() == "許可")
            approve = button;
    ASSERT_NE(approve, nullptr);
    approve->click();
    ASSERT_TRUE(waitFor([&] {
        for (const auto& device : lib.devices())
            if (device.id == recorderID && device.status == Device::Status::approved)
                return true;
        return false;
    }));
    ASSERT_TRUE(waitFor([&] {
        cycle();
        return rec.sender()->outbox->items().empty();
    }));
    EXPECT_EQ(rec.status()->libraryStatus, Box::PairingStatus::approved);

    // The library's scan takes the file in and its pipeline transcribes it.
    ASSERT_TRUE(waitFor(
        [&] {
            lib.refreshBox();
            lib.pipeline()->kick();
            for (const auto& conversation : conversations())
                for (const auto& segment : library->store()->segments(conversation.id))
                    if (segment.text.find("かいぎ") != std::string::npos)
                        return true;
            return false;
        },
        60s));
    EXPECT_EQ(inboxEnvelopes(), 0u);
    // The killed chunk arrived once, all but its last two seconds, from the recorder.
    const auto received = [&] {
        return library->store()->db.query(
            "SELECT duration, started_at FROM chunks WHERE device_id = ?", recorderID);
    };
    ASSERT_TRUE(waitFor(
        [&] {
            lib.refreshBox();
            return !received().empty();
        },
        60s));
    const auto chunks = received();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_GE(quillmere::testing::item(chunks, 0).double_("duration").value_or(0), 28.0);
    EXPECT_LE(quillmere::testing::item(chunks, 0).double_("duration").value_or(0), 30.0);
    // The envelope carries the start in whole seconds.
    EXPECT_NEAR(quillmere::testing::item(chunks, 0).double_("started_at").value_or(0),
                1'800'000'000.25, 1.0);
    std::lock_guard guard(engine->lock);
    EXPECT_GE(engine->files, 1);
}

}  // namespace
}  // namespace quillmere
