// Every window of the recorder and every page of its main window, at the least and the usual
// size: no visible label lacks room for its text, no two visible controls lie over each other.
// With QUILLMERE_PNG_DIR set, a picture of each is written there.

#include <QApplication>
#include <QListWidget>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "QuillmereRecorder/Shell/RecorderApp.hpp"
#include "QuillmereRecorder/Shell/RecorderWindow.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "QuillmereUI/Views/UserDefaults.hpp"
#include "QuillmereUI/Views/WindowRegistry.hpp"
#include "QuillmereUITests/Support/LayoutCheck.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

std::filesystem::path pictureFor(const std::string& name) {
    const char* folder = std::getenv("QUILLMERE_PNG_DIR");
    if (!folder || !*folder)
        return {};
    std::filesystem::create_directories(folder);
    return std::filesystem::path(folder) / ("recorder-" + name + ".png");
}

void expectFits(QWidget& window, QSize usual, const std::string& name) {
    const QSize least = window.minimumSize().expandedTo(window.minimumSizeHint());
    for (const auto& [label, size] :
         {std::pair{"least", least}, std::pair{"usual", usual.expandedTo(least)}}) {
        SCOPED_TRACE(name + " " + label);
        const QStringList faults =
            testing::faultsAt(window, size, pictureFor(name + "-" + label));
        EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
    }
}

TEST(RecorderLayoutFitTests, EveryWindowAndPageFits) {
    testing::RecorderModelHarness harness;
    harness.settings["recorder_consent"] = "1";
    testing::TempDir dir;
    UserDefaults defaults(std::make_unique<QSettings>(
        QString::fromStdString((dir / "defaults.ini").string()), QSettings::IniFormat));
    RecorderApp::Options options;
    options.environment = harness.environment();
    options.defaults = &defaults;
    options.trayAvailable = [] { return false; };
    options.menu = false;
    options.installed = [] { return false; };
    options.openURL = [](const QString&) { return true; };
    options.quit = [] {};
    auto app = std::make_unique<RecorderApp>(std::move(options));
    harness.main->pump();
    for (const char* id : {"welcome", "main", "report", "feature", "conversations"}) {
        QWidget* window = app->windows().open(id);
        if (!window)
            continue;  // a window this build does not have
        harness.main->pump();
        QApplication::processEvents();
        if (auto* main = dynamic_cast<RecorderWindow*>(window)) {
            const QSize usual = window->size();
            for (int row = 0; row < main->sidebar()->count(); ++row) {
                main->sidebar()->setCurrentRow(row);
                harness.main->pump();
                expectFits(*window, usual, std::string(id) + "-" + std::to_string(row));
            }
        } else {
            expectFits(*window, window->size(), id);
        }
        window->close();
    }
    app.reset();
    QApplication::processEvents();
}

}  // namespace
}  // namespace quillmere
