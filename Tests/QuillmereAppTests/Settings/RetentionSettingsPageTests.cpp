/*
 * Checks the page that decides how long imported audio is kept, through both its widgets and what
 * reaches the settings and the store. Each test builds a page on a model from SettingsFixture,
 * whose counters and lists record saves, reveal requests and opened folders in place of the real
 * desktop. Saves are compared with a count taken beforehand, so a change that saves twice, or a
 * repeat that saves at all, fails the test.
 */
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/RetentionSettingsPage.hpp"
#include "QuillmereApp/Settings/SystemChecks.hpp"
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere::testing {
namespace {

// isVisibleTo() tells whether the widget would be visible if the page were, so tests can use this
// without calling show(). A null widget counts as not shown.
bool shown(const QWidget& page, const QWidget* widget) {
    return widget && widget->isVisibleTo(&page);
}

TEST(RetentionSettingsPageTests, TheDefaultsShowKeepWithoutStepperOrWarning) {
    SettingsFixture f;
    auto& model = f.make();
    RetentionSettingsPage page(model, f.services);
    EXPECT_TRUE(page.choice(Retention::keep)->isChecked());
    EXPECT_FALSE(shown(page, page.days()));
    EXPECT_FALSE(shown(page, page.warning()));
    EXPECT_FALSE(page.keepOriginal()->isChecked());
    EXPECT_TRUE(shows(page, "この設定は、これから取り込む音声に効きます"));
}

TEST(RetentionSettingsPageTests, EachChoiceShowsItsStepperAndWarningAndSavesOnce) {
    struct Case {
        Retention choice;
        bool stepper;
        bool warning;
    };
    // The order matters: keep is the default, so clicking it first would change nothing and the
    // expected save would not come. It is last here, after expire.
    const Case cases[] = {
        {Retention::discard, false, true},
        {Retention::expire, true, true},
        {Retention::keep, false, false},
    };
    SettingsFixture f;
    auto& model = f.make();
    RetentionSettingsPage page(model, f.services);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toRaw(c.choice)));
        const int saves = f.saves;
        page.choice(c.choice)->click();
        EXPECT_EQ(model.settings().retention, c.choice);
        EXPECT_EQ(f.saves, saves + 1);
        // The store holds the raw name of the choice, so this checks the written value apart from
        // the model's copy.
        EXPECT_EQ(f.library.store().settingValue("retention"), std::string(toRaw(c.choice)));
        EXPECT_EQ(shown(page, page.days()), c.stepper);
        EXPECT_EQ(shown(page, page.warning()), c.warning);
        // Clicking the chosen one again changes nothing and saves nothing.
        page.choice(c.choice)->click();
        EXPECT_EQ(f.saves, saves + 1);
    }
}

TEST(RetentionSettingsPageTests, TheStepperGoesByThirtyDaysWithinItsBoundsAndSavesEachStep) {
    SettingsFixture f;
    auto& model = f.make();
    RetentionSettingsPage page(model, f.services);
    page.choice(Retention::expire)->click();
    // The default is 90 days, and the steps below start from it.
    EXPECT_EQ(page.days()->text().toStdString(), "90日たったら捨てる");

    int saves = f.saves;
    page.days()->stepUp();
    EXPECT_EQ(model.settings().expireDays, 120);
    EXPECT_EQ(f.saves, ++saves);
    EXPECT_EQ(f.library.store().settingValue("expire_days"), "120");
    // Two steps down from 120 pass 90 and end at 60, with one save for each.
    page.days()->stepDown();
    page.days()->stepDown();
    EXPECT_EQ(model.settings().expireDays, 60);
    saves += 2;
    EXPECT_EQ(f.saves, saves);

    // A step that would pass the bound stops on it: 20 - 30 would be -10, so the value becomes 1.
    // Setting 20 and reaching 1 are the two saves counted below.
    page.days()->setValue(20);
    page.days()->stepDown();
    EXPECT_EQ(model.settings().expireDays, 1);
    page.days()->stepDown();  // already at the bottom: no change, no save
    EXPECT_EQ(model.settings().expireDays, 1);
    EXPECT_EQ(f.saves, saves + 2);
    // The same at the top: 3640 + 30 would be 3670, so the value stops at 3650.
    page.days()->setValue(3640);
    page.days()->stepUp();
    EXPECT_EQ(model.settings().expireDays, 3650);

    // Leaving "expire" keeps the days for the next time.
    page.choice(Retention::keep)->click();
    page.choice(Retention::expire)->click();
    EXPECT_EQ(page.days()->value(), 3650);
}

TEST(RetentionSettingsPageTests, TheKeepOriginalSwitchSavesOnce) {
    SettingsFixture f;
    auto& model = f.make();
    RetentionSettingsPage page(model, f.services);
    const int saves = f.saves;
    page.keepOriginal()->click();
    EXPECT_TRUE(model.settings().keepOriginal);
    EXPECT_EQ(f.saves, saves + 1);
    EXPECT_EQ(f.library.store().settingValue("keep_original"), "1");
}

TEST(RetentionSettingsPageTests, TheRevealButtonShowsTheLibraryOrOpensItsParentFolder) {
    SettingsFixture f;
    auto& model = f.make();
    {
        // The inner block destroys this page before the second one is built on the same model.
        RetentionSettingsPage page(model, f.services);
        page.revealButton()->click();
        ASSERT_EQ(f.revealed.size(), 1u);
        EXPECT_EQ(
            f.revealed[0],
            QUrl::fromLocalFile(QString::fromStdString(f.library.root().string())).toString());
        EXPECT_TRUE(f.opened.empty());
    }
    // showItems now reports failure, so the page falls back to openURL with the folder that holds
    // the library.
    f.fileManagerAnswers = false;
    RetentionSettingsPage page(model, f.services);
    page.revealButton()->click();
    ASSERT_EQ(f.opened.size(), 1u);
    EXPECT_EQ(f.opened[0].toLocalFile().toStdString(), f.library.root().parent_path().string());
}

TEST(RetentionSettingsPageTests, WhereNoFileManagerAnswersTheButtonSaysSoAndGivesThePlace) {
    SettingsFixture f;
    // Both ways fail here: showing the item in a file manager, and opening its parent folder.
    f.fileManagerAnswers = false;
    f.folderProgram = false;
    auto& model = f.make();
    RetentionSettingsPage page(model, f.services);
    // isVisible() is true only when the parents are shown too, so unlike the tests that use
    // shown(), this one needs a real show().
    page.show();
    EXPECT_FALSE(page.revealFailure()->isVisible());
    page.revealButton()->click();
    EXPECT_EQ(f.opened.size(), 1u);  // it was asked for
    ASSERT_TRUE(page.revealFailure()->isVisible());
    const QString text = page.revealFailure()->text();
    EXPECT_TRUE(text.contains("ファイルマネージャが見つかりませんでした")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString(f.library.root().string())))
        << text.toStdString();
    // The path must be selectable by mouse, so that the user can copy it from the message.
    EXPECT_TRUE(page.revealFailure()->textInteractionFlags() & Qt::TextSelectableByMouse);

    // Once a file manager takes it, the line goes.
    f.folderProgram = true;
    page.revealButton()->click();
    EXPECT_FALSE(page.revealFailure()->isVisible());
}

TEST(RetentionSettingsPageTests, WithoutALibraryThePathIsEmptyAndTheButtonDoesNothing) {
    SettingsFixture f;
    // Has to be replaced before make(), which opens the store. The model is still made when this
    // throws, only without a library.
    f.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
        throw std::runtime_error("cannot open");
    };
    auto& model = f.make();
    RetentionSettingsPage page(model, f.services);
    EXPECT_TRUE(page.findChild<QLabel*>("libraryPath")->text().isEmpty());
    page.revealButton()->click();
    EXPECT_TRUE(f.revealed.empty());
    EXPECT_TRUE(f.opened.empty());
    // A choice still changes the settings in memory when there is no store to write them to.
    page.choice(Retention::discard)->click();
    EXPECT_EQ(model.settings().retention, Retention::discard);
}

TEST(RetentionSettingsPageTests, ThePageEndsWithTheChecksOfThisComputer) {
    SettingsFixture f;
    auto& model = f.make();
    RetentionSettingsPage page(model, f.services);
    ASSERT_NE(page.checks(), nullptr);
    EXPECT_TRUE(shows(page, "許可と安全"));
}

}  // namespace
}  // namespace quillmere::testing
