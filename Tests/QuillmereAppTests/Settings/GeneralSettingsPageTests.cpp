#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/GeneralSettingsPage.hpp"
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereSupport/AppUpdater.hpp"
#include "QuillmereSupport/LoginItem.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {
namespace {

// The draft is compared as typed, so "書斎の机 " with its trailing space counts as a change, while a
// draft of spaces alone counts as no name.
TEST(GeneralSettingsPageTests, TheRenameButtonFollowsTheDraft) {
    struct Case {
        const char* name;
        QString draft;
        bool enabled;
    };
    const Case cases[] = {
        {"unchanged", "書斎の机", false},
        {"empty", "", false},
        {"spaces only", "   ", false},
        {"a new name", "居間の机", true},
        {"the name and a space", "書斎の机 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row keeps one draft from affecting the next.
        SettingsFixture f;
        auto& model = f.make();
        GeneralSettingsPage page(model, f.services);
        EXPECT_EQ(page.nameField()->text().toStdString(), "書斎の机");
        page.nameField()->setText(c.draft);
        EXPECT_EQ(page.renameButton()->isEnabled(), c.enabled);
    }
}

TEST(GeneralSettingsPageTests, OnALibraryOpenedReadOnlyRenamingIsNotOfferedAndThePageSaysWhy) {
    SettingsFixture f;
    // Opening for writing fails with the error of a read-only file system, which leads the model
    // to the read-only opener below. Both must be in place before `make()`.
    f.environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
        throw std::system_error(EROFS, std::generic_category(), "open");
    };
    f.environment.openReadOnlyStore = [](const AppPaths& paths) {
        return std::make_shared<Store>(paths, true);
    };
    auto& model = f.make();
    // Asserted, not just expected, because the optional is dereferenced further down.
    ASSERT_TRUE(model.writeRefusal().has_value());
    GeneralSettingsPage page(model, f.services);
    // A child widget reports itself visible only once its window is shown, which the check of the
    // label needs.
    page.show();
    EXPECT_EQ(page.nameField()->text().toStdString(), "書斎の机");
    EXPECT_FALSE(page.nameField()->isEnabled());
    // Disabling a field stops the user's typing but not `setText`, so the button now stays off
    // although the draft differs from the name.
    page.nameField()->setText("居間の机");
    EXPECT_FALSE(page.renameButton()->isEnabled());
    const auto* why = page.findChild<QLabel*>("renameRefusal");
    ASSERT_NE(why, nullptr);
    EXPECT_TRUE(why->isVisible());
    EXPECT_TRUE(why->text().contains("名前は変えられません")) << why->text().toStdString();
    EXPECT_TRUE(why->text().contains(QString::fromStdString(*model.writeRefusal())));
    EXPECT_TRUE(f.renamed.empty());
}

TEST(GeneralSettingsPageTests, ReturnAndTheButtonRenameAndTheButtonThenRestsAgain) {
    SettingsFixture f;
    auto& model = f.make();
    GeneralSettingsPage page(model, f.services);
    page.nameField()->setText("居間の机");
    page.renameButton()->click();
    EXPECT_EQ(f.renamed, (std::vector<std::string>{"居間の机"}));
    EXPECT_FALSE(page.renameButton()->isEnabled());

    // The record accumulates, so a Return that renamed twice would show up as a third entry.
    page.nameField()->setText("台所");
    QTest::keyClick(page.nameField(), Qt::Key_Return);
    EXPECT_EQ(f.renamed, (std::vector<std::string>{"居間の机", "台所"}));
}

TEST(GeneralSettingsPageTests, RenamingThroughTheModelTellsTheNewName) {
    SettingsFixture f;
    // With both functions empty, the starting name comes from `computerName` below and the rename
    // reaches the model.
    f.services.libraryName = {};
    f.services.renameLibrary = {};
    f.environment.computerName = [] { return std::string("書斎の机"); };
    auto& model = f.make();
    GeneralSettingsPage page(model, f.services);
    EXPECT_EQ(page.nameField()->text().toStdString(), "書斎の机");
    EXPECT_FALSE(page.renameButton()->isEnabled());
    // Two spaces before and one after are trimmed on renaming, leaving "居間の机".
    page.nameField()->setText("  居間の机 ");
    page.renameButton()->click();
    f.drain();
    EXPECT_EQ(model.libraryName(), "居間の机");
    EXPECT_EQ(model.browser().notice(),
              "名前を「居間の机」にしました。Recorder には次の見回り（15秒ほど）で伝わります");
    // The field keeps what was typed; the trimmed name no longer differs from it only by spaces.
    page.nameField()->setText("居間の机");
    EXPECT_FALSE(page.renameButton()->isEnabled());
}

TEST(GeneralSettingsPageTests, TheLoginSwitchSnapsBackWhenTheAutostartFolderCannotBeWritten) {
    TempDir config;
    // "autostart" is a file, so the entry cannot be written below it.
    std::ofstream(config / "autostart") << "not a folder";
    // Set before the fixture exists, so the real login item works under the temporary folder and
    // the user's own autostart entries stay untouched.
    ScopedEnv home("XDG_CONFIG_HOME", config.path().c_str());
    SettingsFixture f;
    f.services.launchAtLogin = {};
    f.services.setLaunchAtLogin = {};
    f.useRealLoginItem();
    auto& model = f.make();
    GeneralSettingsPage page(model, f.services);
    ASSERT_FALSE(page.loginSwitch()->isChecked());
    page.loginSwitch()->click();
    EXPECT_FALSE(page.loginSwitch()->isChecked());
    ASSERT_TRUE(model.browser().notice());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the cause after it open.
    EXPECT_EQ(model.browser().notice()->rfind("ログイン時の起動を変えられません: ", 0), 0u);
}

TEST(GeneralSettingsPageTests, TheLoginSwitchWritesAndRemovesTheAutostartEntry) {
    TempDir config;
    ScopedEnv home("XDG_CONFIG_HOME", config.path().c_str());
    SettingsFixture f;
    f.services.launchAtLogin = {};
    f.services.setLaunchAtLogin = {};
    f.useRealLoginItem();
    auto& model = f.make();
    GeneralSettingsPage page(model, f.services);
    // The first click must create the entry and the second delete it; the switch and the file are
    // checked together each time so they cannot drift apart.
    page.loginSwitch()->click();
    EXPECT_TRUE(page.loginSwitch()->isChecked());
    EXPECT_TRUE(std::filesystem::exists(config / "autostart" / LoginItem::library.fileName));
    page.loginSwitch()->click();
    EXPECT_FALSE(page.loginSwitch()->isChecked());
    EXPECT_FALSE(std::filesystem::exists(config / "autostart" / LoginItem::library.fileName));
    EXPECT_EQ(model.browser().notice(), std::nullopt);
}

TEST(GeneralSettingsPageTests, WithoutAnUpdateFeedTheUpdateSwitchSaysSoAndStaysOff) {
    SettingsFixture f;
    auto& model = f.make();
    // The premise of the test: with an updater available, the disabled switch and its text would
    // not be expected.
    ASSERT_FALSE(model.updater().isAvailable());
    GeneralSettingsPage page(model, f.services);
    EXPECT_TRUE(shows(page, "ログイン時に起動"));
    ASSERT_NE(page.updateSwitch(), nullptr);
    EXPECT_EQ(page.updateSwitch()->text(), "アップデートを自動で確認する（この版には更新の配信先が"
                                           "設定されていないため使えません）");
    EXPECT_FALSE(page.updateSwitch()->isChecked());
    EXPECT_FALSE(page.updateSwitch()->isEnabled());
    page.updateSwitch()->click();  // a disabled switch ignores it
    EXPECT_FALSE(page.updateSwitch()->isChecked());
    EXPECT_FALSE(model.updater().automaticallyChecks());
}

}  // namespace
}  // namespace quillmere::testing
