// Pictures of the recorder's main window on each page for a person to look at: written only when
// QUILLMERE_PNG_DIR names a folder.

#include <QApplication>
#include <QListWidget>
#include <QPixmap>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "QuillmereRecorder/Shell/RecorderPageInfo.hpp"
#include "QuillmereRecorder/Shell/RecorderWindow.hpp"
#include "QuillmereRecorderTests/Shell/WindowFixture.hpp"

namespace quillmere::testing {
namespace {

void savePages(WindowFixture& f, const std::filesystem::path& folder, const std::string& prefix,
               QSize size = {900, 600}) {
    RecorderWindow window(*f.context);
    window.resize(size);
    window.show();
    for (int row = 0; row < window.sidebar()->count(); ++row) {
        window.sidebar()->setCurrentRow(row);
        f.drain();
        // A shown mirror page refreshes the status from the sender itself; a cycle puts the
        // pictured one back.
        f.model->tick();
        f.drain();
        // The scrolled form takes its new height on the loop's next turn, as on screen.
        QApplication::processEvents();
        const auto path = folder / (prefix + "-" + std::string(toRaw(window.shownPage())) + ".png");
        EXPECT_TRUE(window.grab().save(QString::fromStdString(path.string())));
    }
}

TEST(WindowSnapshotTests, EveryPageAtTheSnapshotAndTheLeastSize) {
    const char* folder = std::getenv("QUILLMERE_PNG_DIR");
    if (!folder || !*folder)
        GTEST_SKIP() << "QUILLMERE_PNG_DIR is not set";
    std::filesystem::create_directories(folder);

    {
        // A recorder that was never set up.
        WindowFixture f;
        f.make();
        savePages(f, folder, "recorder-new");
    }
    {
        // A paired recorder at work, with something to warn about on every page.
        WindowFixture f;
        f.harness.settings["recorder_consent"] = "1";
        f.harness.settings["recorder_system_audio"] = "1";
        f.harness.aiTool = f.harness.home.path() / "Quillmere Recorder" / "Helpers" / "quillmere";
        f.make();
        f.harness.capture->onEvent(Recorder::Event::micSilent(true));
        f.cycle([&f](Sender::Status& s) {
            Card card;
            card.id = "library-1";
            card.name = "書斎の Quillmere";
            s.library = card;
            s.libraryStatus = Box::PairingStatus::approved;
            s.reachable = true;
            s.pending = 12;
            s.pendingFiles = 3;
            s.lastSentAt = f.harness.now.adding(-300);
            s.sendError = "送れませんでした: 相手が応えません";
            Store::MirrorState mirror;
            mirror.library = "library-1";
            mirror.scopeDays = 30;
            mirror.receivedAt = f.harness.now.adding(-3600);
            mirror.conversations = 128;
            s.mirror = mirror;
            s.access = BoxHTTP::Access{true, true, false};
            s.pendingCommands = 2;
            s.mirrorReport.waiting = 1;
            s.mirrorReport.downloading = 1;
            s.mirrorReport.failed = {"mirror-00012.qmenv: 開けません"};
        });
        f.model->setNotice(std::string("3件を送り待ちに入れました"));
        f.drain();
        savePages(f, folder, "recorder-paired");
        // The least size the shell allows.
        savePages(f, folder, "recorder-least", {780, 560});
    }
}

}  // namespace
}  // namespace quillmere::testing
