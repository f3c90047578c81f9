// What the services say when the system fails them reaches the user in our words: no line of
// the system's English ("No such file or directory", "Operation not supported") on any failure
// path of the services or of the first-run guide.

#include <QPushButton>
#include <QString>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereApp/Views/OnboardingView.hpp"
#include "QuillmereAppTests/Shell/ShellFixture.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "QuillmerePipeline/Engines/EngineError.hpp"
#include "QuillmerePipeline/Engines/SystemSpeechTranscriber.hpp"
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

/// The text with the names a Japanese text legitimately carries taken out: the files and
/// folders it names, our products and the speech engine.
std::string withoutNames(std::string text, const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        for (auto at = text.find(path); !path.empty() && at != std::string::npos;
             at = text.find(path))
            text.erase(at, path.size());
    for (const std::string name : {"Quillmere", "Whisper", "MB"})
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
            text.erase(at, name.size());
    return text;
}

/// Fails the test when a Latin letter is left in `text` once the names are taken out.
void expectNoEnglish(const std::string& text, const std::vector<std::string>& paths = {}) {
    const std::string rest = withoutNames(text, paths);
    for (char c : rest)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            ADD_FAILURE() << "English in a user text: " << text;
            return;
        }
    EXPECT_FALSE(text.empty());
}

/// The codes file and socket operations end in: the ones named in our words and ones that are
/// not (said by number).
const int servicesCodes[] = {ENOENT,  EACCES,    EPERM,        ENOSPC,     EDQUOT,       EROFS,
                             EEXIST,  EISDIR,    ENOTDIR,      ENOTEMPTY,  ENAMETOOLONG, ELOOP,
                             EIO,     EBUSY,     EXDEV,        EMFILE,     ENOMEM,       EINVAL,
                             ENOTSUP, ETIMEDOUT, ECONNREFUSED, EADDRINUSE, EPROTO,       EBADMSG};

TEST(ErrorWordsTests, EveryCodeOfTheSystemIsSaidInOurWords) {
    // Every number the system gives an error, in both categories a code comes in.
    for (int value = 0; value <= 133; ++value) {
        SCOPED_TRACE(value);
        expectNoEnglish(errorText::of(std::error_code(value, std::generic_category())));
        expectNoEnglish(errorText::of(std::error_code(value, std::system_category())));
    }
    // The error objects that carry them, and the standard library's own.
    const fs::path file = "/tmp/quillmere-canary/a.m4a";
    for (int value : servicesCodes) {
        SCOPED_TRACE(value);
        const auto code = std::error_code(value, std::generic_category());
        expectNoEnglish(errorText::of(fs::filesystem_error("cannot open", file, code)),
                        {file.string()});
        expectNoEnglish(errorText::of(std::system_error(code, "open")));
    }
    expectNoEnglish(errorText::of(std::bad_alloc()));
    expectNoEnglish(errorText::of(std::out_of_range("vector::_M_range_check")));
    expectNoEnglish(errorText::of(std::runtime_error("")));
    // Our own words pass through as they are.
    EXPECT_EQ(errorText::of(std::runtime_error("データベースを開けません")),
              "データベースを開けません");
}

/// A library that cannot be opened for each code: what the model says at start, what the
/// summary, the player and the minutes say.
TEST(ErrorWordsTests, TheServicesOfALibraryThatCannotBeOpenedSayItInOurWords) {
    for (int value : servicesCodes) {
        SCOPED_TRACE(value);
        AppModelFixture f;
        const std::string root = f.library.root().string();
        f.environment.openStore = [value, root](const AppPaths&) -> std::shared_ptr<Store> {
            throw fs::filesystem_error("cannot open", fs::path(root) / "library.sqlite",
                                       std::error_code(value, std::generic_category()));
        };
        auto& model = f.make();
        const std::vector<std::string> names{(fs::path(root) / "library.sqlite").string(), root};
        if (model.startupError()) {
            expectNoEnglish(*model.startupError(), names);
        } else {
            ASSERT_TRUE(model.writeRefusal());
        }
        if (model.writeRefusal())
            expectNoEnglish(*model.writeRefusal(), names);
        const auto unavailable = model.minutesUnavailableReason();
        ASSERT_TRUE(unavailable);
        expectNoEnglish(*unavailable);

        std::optional<std::string> audioError, minutesError;
        model.prepareAudio(999,
                           [&](ServiceResult<PreparedAudio> result) { audioError = result.error; });
        model.makeMinutes(
            999, [](double) {},
            [&](ServiceResult<std::string> result) { minutesError = result.error; });
        f.settle();
        ASSERT_TRUE(audioError);
        expectNoEnglish(*audioError);
        ASSERT_TRUE(minutesError);
        expectNoEnglish(*minutesError, names);
    }
}

/// The first-run guide of a library that cannot be opened, with each way the language data can
/// fail to install: its steps read in our words.
TEST(ErrorWordsTests, TheFirstRunGuideSaysEveryFailureInOurWords) {
    ShellFixture shell;
    shell.model.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
        throw std::system_error(std::make_error_code(std::errc::not_supported), "open");
    };
    auto& app = shell.make();
    ASSERT_TRUE(app.context().model.startupError());
    expectNoEnglish(*app.context().model.startupError());
    const std::string folder = "/tmp/quillmere-canary/models";
    const std::string part = folder + "/ggml-small.bin.part";

    std::vector<std::function<void()>> failures;
    for (int value : servicesCodes) {
        failures.push_back([value, part] {
            throw fs::filesystem_error("cannot write", part,
                                       std::error_code(value, std::generic_category()));
        });
        failures.push_back(
            [value] { throw std::system_error(value, std::generic_category(), "rename"); });
    }
    failures.push_back([] {
        throw EngineError(EngineError::Kind::download, HTTPError::describe(6));  // no such host
    });
    failures.push_back([] { throw EngineError(EngineError::Kind::downloadDamaged, {}); });
    failures.push_back(
        [] { throw TranscribeError(TranscribeError::Kind::assetsMissing, "ja-JP"); });
    failures.push_back([] { throw std::bad_alloc(); });

    for (std::size_t i = 0; i < failures.size(); ++i) {
        SCOPED_TRACE(i);
        OnboardingView::Checks checks;
        checks.assetsInstalled = [](const std::string&) { return false; };
        checks.installAssets = [fail = failures[i]](const std::string&,
                                                    const std::function<void(double)>&) { fail(); };
        checks.summarizerUnavailable = [&app] {
            return app.context().model.minutesUnavailableReason();
        };
        checks.memoryGB = [] { return 16; };
        checks.background = [](std::function<void()> work) { work(); };
        OnboardingView view(app.context(), {}, checks);
        view.check();
        shell.settle();
        ASSERT_NE(view.stepButton(1), nullptr);
        view.stepButton(1)->click();
        shell.settle();
        const std::string speech = view.stepText(1).toStdString();
        EXPECT_NE(speech.find("言語データを入れられませんでした: "), std::string::npos) << speech;
        // A failure is said once: no second "could not" after the prefix.
        EXPECT_EQ(speech.find("できませんでした: モデルを"), std::string::npos) << speech;
        expectNoEnglish(speech, {part});
        expectNoEnglish(view.stepText(2).toStdString());
    }
}

}  // namespace
}  // namespace quillmere::testing
