/*
 * Stands in for the parts of the machine that the settings pages touch, and reads back what a page
 * shows. The SettingsFixture constructor fills the environment and services with lambdas that
 * answer from its members and note each request, so a test steers a page by changing members and
 * then checks the lists. Background work is not run at once but held until drain() runs it
 * together with the main queue and Qt's events. FakeTranscriber plays the speech engine, with
 * installs that can be paused or made to fail. The free functions at the end search a widget tree
 * for visible text.
 */
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"

#include <QCoreApplication>

#include <algorithm>

#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscribing.hpp"

namespace quillmere::testing {

// Accepts only an exact match with the supported list and returns it unchanged; anything else
// throws, with no nearest locale tried.
std::string FakeTranscriber::resolveLocale(std::string_view id) const {
    const auto& supported = SystemSpeechTranscriber::supportedLocales();
    if (std::find(supported.begin(), supported.end(), id) == supported.end())
        throw TranscribeError(TranscribeError::Kind::unsupportedLocale, std::string(id));
    return std::string(id);
}

bool FakeTranscriber::assetsInstalled(std::string_view id) const {
    // The method is const but has to take the lock and note the question in asked, hence the cast.
    auto* self = const_cast<FakeTranscriber*>(this);
    std::lock_guard guard(self->lock);
    self->asked.emplace_back(id);
    return std::find(installed.begin(), installed.end(), id) != installed.end();
}

void FakeTranscriber::installAssets(std::string_view id, const Progress& progress) {
    // Called for its throw alone: an unsupported id fails before any state is read.
    resolveLocale(id);
    std::vector<double> steps;
    bool fail = false;
    std::function<void(double)> hold;
    {
        std::lock_guard guard(lock);
        // An id that is already installed returns here, without a single progress call and even
        // when failInstall is set.
        if (std::find(installed.begin(), installed.end(), id) != installed.end())
            return;
        // The script is copied under the lock and played without it, so a beforeStep that blocks
        // does not hold up other callers such as assetsInstalled().
        steps = progressSteps;
        fail = failInstall;
        hold = beforeStep;
    }
    for (double step : steps) {
        // The hold comes before the step is reported, so a test can stop an install and look at
        // the state the previous step left.
        if (hold)
            hold(step);
        if (progress)
            progress(step);
    }
    // Fails after the listed steps but before the final 1.0, and the id is not added, so a later
    // call can try again.
    if (fail)
        throw EngineError(EngineError::Kind::download,
                          "配信元がファイルを渡しませんでした（応答 503）");
    // Completion is reported before the id is added, so a progress callback must not expect to
    // find it in installed yet.
    if (progress)
        progress(1.0);
    std::lock_guard guard(lock);
    installed.emplace_back(id);
}

SettingsFixture::SettingsFixture() {
    // This and most lambdas below capture the fixture's address, so the fixture must stay in place
    // and outlive whatever uses them.
    environment.writeSettings = [this](Store& store, const AppSettings& settings) {
        ++saves;
        store.saveSettings(settings);
    };
    // No recording of this machine unless a test asks for one (the login item is the base's
    // stand-in).
    environment.makeRecording = [](std::shared_ptr<Store>, std::function<void()>) {
        return std::shared_ptr<LocalRecording>();
    };
    services.libraryName = [this] { return libraryName; };
    services.renameLibrary = [this](const std::string& name) {
        // The name is noted as given, while the library takes the trimmed one: " A " is noted with
        // its spaces and sets "A". A name of blanks is noted but leaves the old name.
        renamed.push_back(name);
        std::string trimmed = QString::fromStdString(name).trimmed().toStdString();
        if (!trimmed.empty())
            libraryName = trimmed;
    };
    services.speech = speech;
    services.languageModel = [] {
        return OnDeviceSummarizer::Availability::unavailable(
            "手元の言語モデルが設定されていません");
    };
    services.chip = [] { return std::string("Test CPU 8-Core"); };
    services.memoryGB = [this] { return memoryGB; };
    services.variantInstalled = [this](const AppPaths&, const std::string& variant) {
        return installedVariants.contains(variant);
    };
    services.variantBytes = [this](const AppPaths&, const std::string& variant) {
        auto found = installedVariants.find(variant);
        // A variant that is not installed counts as 0 bytes, not as an error.
        return found == installedVariants.end() ? std::uint64_t(0) : found->second;
    };
    services.links = SystemSettingsLinks(
        [this](const std::string& program, const std::vector<std::string>& arguments) {
            // One flat list per launch, with the program first, which is the form tests compare
            // against. Nothing is started, and success is always reported.
            std::vector<std::string> call{program};
            call.insert(call.end(), arguments.begin(), arguments.end());
            launched.push_back(call);
            return true;
        },
        [this](const std::string& program) {
            return std::find(installedPrograms.begin(), installedPrograms.end(), program) !=
                   installedPrograms.end();
        },
        std::string("GNOME"));
    services.reveal.showItems = [this](const QString& url) {
        revealed.push_back(url);
        // The answer tells the page whether the request was taken. The URL is noted either way, so
        // a refused request still counts as asked for.
        return fileManagerAnswers;
    };
    services.reveal.openURL = [this](const QUrl& url) {
        opened.push_back(url);
        return folderProgram;
    };
    services.copyText = [this](const std::string& text) { copied.push_back(text); };
    services.toolPath = [this] { return tool; };
    services.voiceMemosFolder = [this] { return library.root() / "no-voice-memos"; };
    services.diskEncrypted = [this] { return encrypted; };
    // Held work runs only in drain(), on the calling thread, which lets a test look at the page
    // before the result arrives.
    services.background = [this](std::function<void()> work) { held.push_back(std::move(work)); };
    environment.models.isInstalled = [this](const AppPaths&, const std::string& variant) {
        return installedVariants.contains(variant);
    };
    environment.models.installedVariant = [this](const AppPaths&) -> std::optional<std::string> {
        // The order is the preference: with both installed, the first one is returned.
        for (const char* variant : {"large-v3-v20240930_turbo", "large-v3-v20240930_626MB"}) {
            if (installedVariants.contains(variant))
                return std::string(variant);
        }
        return std::nullopt;
    };
}

void SettingsFixture::drain() {
    // The limit of 100 rounds ends the loop even if pieces of work keep queuing new ones; it then
    // returns without a failure.
    for (int round = 0; round < 100; ++round) {
        bool ran = false;
        while (!held.empty()) {
            // Taken off the queue before it runs, because work may add more to held; the loop
            // picks that up as well.
            auto work = std::move(held.front());
            held.pop_front();
            work();
            ran = true;
        }
        settle();
        QCoreApplication::processEvents();
        // pump() is reached only in a round that ran nothing and has nothing held. A result other
        // than 0 means another round, since main-queue work may have held something new.
        if (!ran && held.empty() && main->pump() == 0) {
            // These last events can also hold new work, so the queue is checked once more before
            // returning.
            QCoreApplication::processEvents();
            if (held.empty())
                return;
        }
    }
}

namespace {

bool shownWithin(const QWidget& widget, const QWidget& root) {
    // The root itself counts as shown, even before show() has been called on it.
    return widget.isVisibleTo(&root) || (&widget == &root);
}

}  // namespace

std::vector<std::string> shownTexts(const QWidget& root) {
    std::vector<std::string> texts;
    // Goes through all descendants, but only labels and buttons give text; what a spin box
    // displays, for example, is not collected.
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        if (!shownWithin(*widget, root))
            continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (!label->text().isEmpty())
                texts.push_back(label->text().toStdString());
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            if (!button->text().isEmpty())
                texts.push_back(button->text().toStdString());
        }
    }
    return texts;
}

bool shows(const QWidget& root, const std::string& text) {
    auto texts = shownTexts(root);
    // Compares whole texts, so part of a longer label does not match.
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

QAbstractButton* button(const QWidget& root, const std::string& text) {
    for (auto* found : root.findChildren<QAbstractButton*>()) {
        // The first visible button with exactly this text wins, and hidden ones are passed over.
        // With no match the result is null, so check it before clicking.
        if (shownWithin(*found, root) && found->text().toStdString() == text)
            return found;
    }
    return nullptr;
}

}  // namespace quillmere::testing
