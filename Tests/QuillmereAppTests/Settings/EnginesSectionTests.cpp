/*
 * Checks the list of speech engines and Whisper variants: what it says about the machine, which
 * buttons each row offers, and how rows change while a model downloads. The fixture supplies the
 * memory size, the installed variants, the language data and the download function, and these are
 * set before the step that reads them. Rows are found by object names such as "engine.apple" and
 * are looked up again after a change, because a row may have been replaced. Work started by a
 * click finishes in f.drain(), so checks before it see the state in between and checks after it
 * the result.
 */
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/EnginesSection.hpp"
#include "QuillmereApp/Settings/TranscriptionSettingsPage.hpp"
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere::testing {
namespace {

constexpr const char* compact = "large-v3-v20240930_626MB";
constexpr const char* turbo = "large-v3-v20240930_turbo";

// A missing label gives "(none)", so a comparison fails with a readable text and not with a crash.
QString labelText(const QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(name);
    return label ? label->text() : QString("(none)");
}

// Returns null when there is no such row.
QWidget* row(const QWidget& root, const std::string& name) {
    return root.findChild<QWidget*>(QString::fromStdString(name));
}

TEST(EnginesSectionTests, TheFooterAndTheRecommendedVariantFollowTheMemory) {
    struct Case {
        int memoryGB;
        int heavy;
        const char* recommended;
    };
    // At 8GB the smaller variant is recommended; at 16GB and 32GB it is the turbo one.
    const Case cases[] = {{8, 1, compact}, {16, 2, turbo}, {32, 6, turbo}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memoryGB);
        SettingsFixture f;
        // Set before the model and the section are made, since the section is built from it.
        f.memoryGB = c.memoryGB;
        auto& model = f.make();
        EnginesSection section(model, f.services);
        EXPECT_EQ(labelText(section, "machineLine").toStdString(),
                  "このコンピュータ: Test CPU 8-Core・メモリ " + std::to_string(c.memoryGB) +
                      "GB。重いモデル（Whisper 級）を同時に動かせるのは" + std::to_string(c.heavy) +
                      "本までが目安です");
        for (const char* variant : {compact, turbo}) {
            const auto label =
                labelText(*row(section, std::string("variant.") + variant), "variantLabel");
            // Both sides are yes-or-no values, so this checks that the recommended variant has the
            // mark and also that the other one lacks it. The std::string makes the comparison one
            // of text and not of pointers.
            EXPECT_EQ(label.endsWith("（このコンピュータに推奨）"),
                      std::string(variant) == c.recommended)
                << variant;
        }
        // The note is always there.
        EXPECT_TRUE(labelText(section, "enginesNote").startsWith("複数のエンジンで起こすと"));
    }
}

TEST(EnginesSectionTests, HeavyModelsForEachMemorySize) {
    // 12GB still allows one heavy model and 14GB already two, so the pair marks the range in which
    // the step lies.
    const std::pair<int, int> cases[] = {{8, 1}, {12, 1}, {14, 2}, {16, 2}, {24, 4}, {32, 6}};
    for (auto [memory, heavy] : cases)
        EXPECT_NE(EnginesSection::machineLine("x", memory).find(std::to_string(heavy) + "本まで"),
                  std::string::npos)
            << memory;
}

TEST(EnginesSectionTests, SpeedLabelsAndTheCombinationLineUseMeasurementsWhereThereAreAny) {
    SettingsFixture f;
    // One byte short of 627 million, and still shown as 626MB: the size is counted in decimal
    // megabytes and cut off, not rounded.
    f.installedVariants[compact] = 626'999'999;
    AppSettings stored;
    stored.engines = {"apple", "whisper"};
    stored.whisperVariant = compact;
    f.library.store().saveSettings(stored);
    auto& model = f.make();
    EnginesSection section(model, f.services);
    // Nothing has been measured in this library, so the label gives the built-in estimate and says
    // that it is one.
    EXPECT_EQ(labelText(*row(section, "engine.apple"), "speed").toStdString(),
              "目安 1.3倍速（実測前の概算。実際の音声ではこれより遅くなります）");
    EXPECT_EQ(labelText(*row(section, "engine.whisper"), "speed").toStdString(),
              "目安 1.2倍速（実測前の概算。実際の音声ではこれより遅くなります）");
    EXPECT_EQ(labelText(*row(section, "engine.apple"), "memory").toStdString(), "メモリ 約0.9GB");
    EXPECT_EQ(labelText(*row(section, "engine.whisper"), "memory").toStdString(), "メモリ 約2.5GB");
    // The engines' times add up: 8 hours at 1.3 times speed take about 6.15 hours and at 1.2 times
    // about 6.67, together about 12.8.
    EXPECT_EQ(labelText(section, "combinationLine").toStdString(),
              "今の組み合わせ（システムの音声認識・Whisper large-v3 "
              "turbo）で、1日8時間の録音を約12.8時間で起こせます");
    EXPECT_EQ(
        labelText(*row(section, std::string("variant.") + compact), "installed").toStdString(),
        "入っています（626MB）");
    // The variant that is not installed offers its download with the size.
    EXPECT_TRUE(shows(*row(section, std::string("variant.") + turbo), "ダウンロード（約1625MB）"));

    // With a measurement the wording changes from an estimate to a measured speed, and 12.34 is
    // shown with one decimal.
    EXPECT_EQ(EnginesSection::speedLabel(EngineInfo::apple(), 12.34),
              "このコンピュータで実測 12.3倍速");
    // 8 hours of audio at 37 times speed take about 0.216 hours, which is shown as 0.2.
    EXPECT_EQ(EnginesSection::combinationLine({"A"}, 8.0 / 37),
              "今の組み合わせ（A）で、1日8時間の録音を約0.2時間で起こせます");
}

TEST(EnginesSectionTests, WhisperWithoutAnInstalledVariantIsOffDisabledAndLeftOut) {
    SettingsFixture f;
    AppSettings stored;
    // Whisper is chosen in the settings, but no variant is installed that could run it.
    stored.engines = {"whisper"};
    f.library.store().saveSettings(stored);
    auto& model = f.make();
    model.refreshEngines();
    EnginesSection section(model, f.services);
    auto* toggle = row(section, "engine.whisper")->findChild<QCheckBox*>("engineSwitch");
    // The switch shows whether the engine can really run, so it is off in spite of the stored
    // choice, and it cannot be turned on.
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(toggle->isEnabled());
    EXPECT_EQ(row(section, "engine.whisper")->findChild<QPushButton*>("backfill"), nullptr);
    // Whisper was the only engine chosen, so with it left out there is no combination to describe.
    EXPECT_EQ(section.findChild<QLabel*>("combinationLine"), nullptr);
    // Shows that the section was built at all, so the missing labels above mean something.
    EXPECT_NE(section.findChild<QLabel*>("machineLine"), nullptr);
}

TEST(EnginesSectionTests, TheBackfillButtonNeedsMissingConversationsAndAnEngineThatCanRun) {
    struct Case {
        const char* name;
        int missing;  // recordings lacking the apple transcript
        std::vector<std::string> engines;
        bool languageData;  // the system engine has the chosen language's data
        bool shown;
        bool saysWhy;  // the row says what the button waits for
    };
    // The button needs three things at once: missing transcripts, the engine switched on, and the
    // language data. The explanation appears only when the data is the one thing lacking; with
    // nothing missing there is nothing to explain.
    const Case cases[] = {
        {"none missing", 0, {"apple"}, true, false, false},
        {"missing and on", 2, {"apple"}, true, true, false},
        {"missing but off", 2, {}, true, false, false},
        {"missing and on, no language data", 2, {"apple"}, false, false, true},
        {"none missing, no language data", 0, {"apple"}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFixture f;
        if (c.languageData)
            f.speech->installed = {"ja-JP"};
        AppSettings stored;
        stored.engines = c.engines;
        f.library.store().saveSettings(stored);
        for (int i = 0; i < c.missing; ++i)
            f.library.addRecording();
        // Marks the recordings as done directly in the database, without running the pipeline, so
        // they have no apple transcript. It has to come before the model counts what is missing.
        f.library.db().execute("UPDATE recordings SET stage = 'done'");
        auto& model = f.make();
        model.refreshEngines();
        EnginesSection section(model, f.services);
        // Until the data is looked at, nothing is offered that might fail.
        EXPECT_EQ(row(section, "engine.apple")->findChild<QPushButton*>("backfill"), nullptr);
        // The look at the language data finishes here; only now can the row decide between the
        // button and the explanation.
        f.drain();
        auto* backfill = row(section, "engine.apple")->findChild<QPushButton*>("backfill");
        ASSERT_EQ(backfill != nullptr, c.shown);
        const auto* why = row(section, "engine.apple")->findChild<QLabel*>("backfillNeedsData");
        ASSERT_EQ(why != nullptr, c.saysWhy);
        if (why) {
            EXPECT_EQ(why->text().toStdString(),
                      "まだの2件は、文字起こしの言語のデータを入れると起こせます");
        }
        if (backfill) {
            // The number is compared with the model's own count, so the button and the model
            // cannot drift apart.
            EXPECT_EQ(backfill->text().toStdString(),
                      "まだの" + std::to_string(model.missingCounts().at("apple")) + "件も起こす");
            backfill->click();
            f.drain();
            // One request, and for this row's engine only.
            EXPECT_EQ(f.pipeline->backfilled, (std::vector<std::string>{"apple"}));
        }
    }
}

TEST(EnginesSectionTests, TheBackfillComesOnceTheLanguageDataIsThere) {
    SettingsFixture f;
    AppSettings stored;
    stored.engines = {"apple"};
    f.library.store().saveSettings(stored);
    f.library.addRecording();
    f.library.db().execute("UPDATE recordings SET stage = 'done'");
    auto& model = f.make();
    model.refreshEngines();
    // The page owns the section and also handles the language data, so this test covers the path
    // from one to the other.
    TranscriptionSettingsPage page(model, f.services);
    f.drain();
    EnginesSection& section = *page.engines();
    // The look at the data has finished and found none, so the button is still held back.
    EXPECT_EQ(row(section, "engine.apple")->findChild<QPushButton*>("backfill"), nullptr);
    page.download();
    f.drain();
    // The optional separates "not looked yet" from "not installed"; only a definite yes passes.
    ASSERT_EQ(page.assetsInstalled(), std::optional<bool>(true));
    // The same section object now has the button: the news of the data reached it without a
    // rebuild of the page or another refreshEngines().
    EXPECT_NE(row(section, "engine.apple")->findChild<QPushButton*>("backfill"), nullptr);
}

TEST(EnginesSectionTests, ADownloadShowsOnlyItsBarAndTheSwitchFollowsTheModel) {
    SettingsFixture f;
    auto& model = f.make();
    EnginesSection section(model, f.services);
    auto* download =
        button(*row(section, std::string("variant.") + turbo), "ダウンロード（約1625MB）");
    ASSERT_NE(download, nullptr);
    // There is no drain yet, so the checks that follow see the download under way: a bar, and no
    // button to start it again or delete it.
    download->click();
    auto* variant = row(section, std::string("variant.") + turbo);
    EXPECT_NE(variant->findChild<QWidget*>("fractionBar"), nullptr);
    EXPECT_EQ(variant->findChild<QPushButton*>("downloadVariant"), nullptr);
    EXPECT_EQ(variant->findChild<QPushButton*>("deleteVariant"), nullptr);

    // The test puts the finished model in place itself, before the drain, so that it is found when
    // the download ends.
    f.installedVariants[turbo] = 1'600'000'000;
    f.drain();
    variant = row(section, std::string("variant.") + turbo);
    EXPECT_EQ(variant->findChild<QWidget*>("fractionBar"), nullptr);
    EXPECT_NE(variant->findChild<QPushButton*>("deleteVariant"), nullptr);
    auto* toggle = row(section, "engine.whisper")->findChild<QCheckBox*>("engineSwitch");
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_TRUE(toggle->isChecked());  // the model switched Whisper on after the download
}

TEST(EnginesSectionTests, AFailedDownloadIsSaidBesideItsButtonUntilItIsTriedAgain) {
    SettingsFixture f;
    bool fail = true;
    // Takes the place of the fixture's download before the model is made. It captures the flag by
    // reference, so the same function fails on the first try and succeeds on the second.
    f.environment.models.download = [&fail](const AppPaths&, const std::string&,
                                            const std::function<void(double)>&) {
        if (fail)
            throw std::runtime_error("インターネットに接続できません（相手の名前を引けません）");
    };
    auto& model = f.make();
    EnginesSection section(model, f.services);
    auto* download =
        button(*row(section, std::string("variant.") + turbo), "ダウンロード（約1625MB）");
    ASSERT_NE(download, nullptr);
    download->click();
    f.drain();
    auto* variant = row(section, std::string("variant.") + turbo);
    ASSERT_NE(variant, nullptr);
    EXPECT_NE(variant->findChild<QPushButton*>("downloadVariant"), nullptr);
    // The text of the exception is shown to the user after a fixed beginning.
    EXPECT_EQ(labelText(*variant, "downloadFailure").toStdString(),
              "ダウンロードできませんでした: "
              "インターネットに接続できません（相手の名前を引けません）");
    // Only the variant that failed says so.
    EXPECT_EQ(
        row(section, std::string("variant.") + compact)->findChild<QLabel*>("downloadFailure"),
        nullptr);

    fail = false;
    // The old failure has to disappear as soon as the new try starts, so it is checked before the
    // drain.
    variant->findChild<QPushButton*>("downloadVariant")->click();
    variant = row(section, std::string("variant.") + turbo);
    EXPECT_EQ(variant->findChild<QLabel*>("downloadFailure"), nullptr);
    f.drain();
    // After a try that ended well, the model itself holds no failure for the variant either.
    EXPECT_FALSE(model.downloadFailure(turbo));
}

}  // namespace
}  // namespace quillmere::testing
