#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereApp/Settings/SettingsServices.hpp"
#include "QuillmereAppTests/AppModelFixture.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscribing.hpp"

namespace quillmere::testing {

/// A speech engine whose language data the test decides: which locales are installed, whether an
/// installation fails, and the progress it reports. Like the real engine it knows only ja-JP,
/// en-US and en-GB: any other locale is unsupported, never installed and cannot be installed.
class FakeTranscriber : public SystemSpeechTranscribing {
public:
    std::mutex lock;
    std::vector<std::string> installed;
    std::vector<std::string> asked;
    std::vector<double> progressSteps{0.5};
    /// Makes an installation throw, after its progress steps, what a failed download throws.
    bool failInstall = false;
    /// Called with each step before it is reported (a test may hold the installation there).
    std::function<void(double)> beforeStep;

    std::string resolveLocale(std::string_view id) const override;
    bool assetsInstalled(std::string_view id) const override;
    void installAssets(std::string_view id, const Progress& progress = {}) override;
    std::vector<SegmentDraft> transcribe(const std::filesystem::path&, std::string_view,
                                         const Progress& = {}, std::stop_token = {}) override {
        return {};
    }

private:
    mutable std::vector<std::string> checks_;
};

/// A model on a test library with settings services whose platform parts are fakes: background
/// work is held until `drain()`, desktop links, the file manager and the clipboard only record.
class SettingsFixture : public AppModelFixture {
public:
    SettingsFixture();

    /// Runs held work, the model's main thread and queued Qt calls until all are quiet.
    void drain();

    SettingsServices services;
    std::shared_ptr<FakeTranscriber> speech = std::make_shared<FakeTranscriber>();
    std::deque<std::function<void()>> held;
    int memoryGB = 16;
    std::map<std::string, std::uint64_t> installedVariants;  // variant → bytes
    std::vector<std::vector<std::string>> launched;          // program, then arguments
    std::vector<std::string> installedPrograms{"gnome-control-center"};
    std::vector<QString> revealed;
    std::vector<QUrl> opened;
    bool fileManagerAnswers = true;
    /// Whether the desktop has a program that opens folders.
    bool folderProgram = true;
    std::vector<std::string> copied;
    std::optional<bool> encrypted = true;
    std::filesystem::path tool = library.root() / "Helpers" / "quillmere";
    std::string libraryName = "書斎の机";
    std::vector<std::string> renamed;
    int saves = 0;
};

/// The texts of every label and button under `root` that is not hidden within it, in order.
std::vector<std::string> shownTexts(const QWidget& root);
/// Whether one of them is exactly `text`.
bool shows(const QWidget& root, const std::string& text);
/// The first button under `root`, shown within it, whose text is `text`.
QAbstractButton* button(const QWidget& root, const std::string& text);

}  // namespace quillmere::testing
