#pragma once

#include <QApplication>
#include <QSettings>

#include <memory>
#include <string>
#include <vector>

#include "QuillmereApp/QuillmereApp.hpp"
#include "QuillmereAppTests/AppModelFixture.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Desktop/WindowRegistry.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// The whole application shell over a test model: no tray, private interface defaults, the
/// import hooks recorded instead of run, and the model's stand-in login item and browser
/// (`model.loginItemSwitches`, `model.openedURLs`).
class ShellFixture {
public:
    ShellFixture() {
        options.environment = model.environment;
        options.defaults = &defaults;
        options.tray = false;
        options.hooks.importFiles = [this](AppModel&, std::vector<std::filesystem::path> files) {
            imports.push_back(std::move(files));
        };
        options.hooks.settingsWindow = [](AppModel&) {
            auto* page = new QWidget;
            page->resize(400, 300);
            return page;
        };
        options.hooks.importWindow = [](AppModel&) { return new QWidget; };
        // Most tests look past the first-run guide.
        defaults.setBool("onboarded", true);
    }
    ~ShellFixture() {
        app.reset();
        QApplication::processEvents();
    }

    /// Makes the shell with the options as the test left them.
    QuillmereApp& make() {
        options.environment = model.environment;
        app = std::make_unique<QuillmereApp>(std::move(options), std::nullopt);
        model.settle();
        return *app;
    }
    /// Runs the Qt and model event queues for a moment.
    void settle(int milliseconds = 20) {
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, milliseconds);
            model.settle();
        }
    }
    std::vector<QWidget*> named(const QString& prefix) {
        std::vector<QWidget*> found;
        for (QWidget* window : app->windows().windows())
            if (window->objectName().startsWith(prefix) && window->isVisible())
                found.push_back(window);
        return found;
    }

    AppModelFixture model;
    TempDir defaultsDir{"quillmere-defaults"};
    UserDefaults defaults{std::make_unique<QSettings>(
        QString::fromStdString((defaultsDir / "defaults.ini").string()), QSettings::IniFormat)};
    QuillmereApp::Options options;
    std::vector<std::vector<std::filesystem::path>> imports;
    std::unique_ptr<QuillmereApp> app;
};

}  // namespace quillmere::testing
