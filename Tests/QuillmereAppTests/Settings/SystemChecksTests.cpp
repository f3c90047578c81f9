/*
 * Checks what the settings section says about the voice memo folder and disk encryption, then the
 * two helpers that lead out to the desktop: settings links and folder reveal. The section tests
 * build a SystemChecksSection on a SettingsFixture and read its rows as strings through
 * rowValue(). The section's answers arrive when the fixture is drained, so a row read before
 * drain() shows the waiting or previous state. The helpers get lambdas in place of the launcher,
 * the program lookup and the file manager, so the tests record the calls and start no program.
 */
#include <QPushButton>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/FolderReveal.hpp"
#include "QuillmereApp/Settings/SystemChecks.hpp"
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"
#include "QuillmereUI/Desktop/SystemSettingsLinks.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using Access = SystemCheck::Access;

TEST(SystemChecksTests, TheVoiceMemoFolderIsReadableMissingOrRefused) {
    TempDir dir;
    fs::create_directories(dir / "memos");
    // The stream is a temporary, so the file is written and closed before the checks below look at
    // it.
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(SystemCheck::voiceMemos(dir / "memos"), Access::ok);
    EXPECT_EQ(SystemCheck::voiceMemos(dir / "absent"), Access::missing);
    EXPECT_EQ(SystemCheck::voiceMemos(dir / "file"), Access::missing);  // not a folder
    EXPECT_EQ(SystemCheck::voiceMemos(dir / "file" / "below"), Access::missing);

    // Only the codes saying that nothing is there, or that part of the path is no folder, count as
    // missing. EIO counts as denied, so a folder that exists but fails to read is not reported as
    // absent.
    const std::pair<int, Access> errors[] = {{ENOENT, Access::missing},
                                             {ENOTDIR, Access::missing},
                                             {EACCES, Access::denied},
                                             {EPERM, Access::denied},
                                             {EIO, Access::denied}};
    for (auto [error, access] : errors)
        EXPECT_EQ(SystemCheck::accessForError(error), access) << error;
}

/// What a row of the section shows: "spinner" or its text.
std::string rowValue(const SystemChecksSection& section, const char* row) {
    // Several widgets may carry the same row name. The first that is a spinner, a label or a
    // holder of a "symbolText" label decides; a match of any other form is passed over and the
    // search goes on. "none" therefore means that no widget of the row had a value to read.
    for (QWidget* widget : section.findChildren<QWidget*>()) {
        if (widget->property("row").toString() != row)
            continue;
        if (widget->objectName() == "spinner")
            return "spinner";
        if (auto* label = qobject_cast<QLabel*>(widget))
            return label->text().toStdString();
        if (auto* text = widget->findChild<QLabel*>("symbolText"))
            return text->text().toStdString();
    }
    return "none";
}

TEST(SystemChecksTests, TheSectionShowsEachAnswerWithItsHint) {
    struct Case {
        const char* name;
        bool memosFolder;
        // No value stands for a state that could not be determined, which has its own text and no
        // hint.
        std::optional<bool> encrypted;
        std::string memos;
        std::string disk;
        bool diskHint;
    };
    const Case cases[] = {
        {"encrypted", true, true, "読めます", "有効です", false},
        {"unencrypted", false, false, "このコンピュータにはボイスメモの録音がありません",
         "オフです", true},
        {"unknown", true, std::nullopt, "読めます", "確かめられません", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFixture f;
        auto& model = f.make();
        // The folder and the encryption answer have to be in place before the section is built,
        // because building it already starts the first check: no test calls check() for that one.
        if (c.memosFolder)
            fs::create_directories(f.library.root() / "no-voice-memos");
        f.encrypted = c.encrypted;
        SystemChecksSection section(f.services.completed(model));
        EXPECT_EQ(rowValue(section, "diskEncryption"), "spinner");  // before the first answer
        f.drain();
        EXPECT_TRUE(section.checked());
        EXPECT_EQ(rowValue(section, "voiceMemos"), c.memos);
        EXPECT_EQ(rowValue(section, "diskEncryption"), c.disk);
        EXPECT_EQ(section.findChild<QWidget*>("diskEncryptionHint") != nullptr, c.diskHint);
        // In these cases the folder is either readable or missing, and neither brings up the
        // access hint; the next test covers the refusal that does.
        EXPECT_EQ(section.findChild<QWidget*>("folderAccessHint"), nullptr);
        EXPECT_TRUE(shows(section, "許可と安全"));
    }
}

TEST(SystemChecksTests, AnUnreadableFolderShowsTheHintWithoutASettingsButton) {
    // Permission bits do not stop root, so the folder would read as accessible and the expected
    // refusal would never come.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder";
    SettingsFixture f;
    auto& model = f.make();
    const auto folder = f.library.root() / "no-voice-memos";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::none);
    SystemChecksSection section(f.services.completed(model));
    f.drain();
    // Access comes back only after drain(), since the check may read the folder until then, and
    // before the assertion that can leave the test early, so the folder is not left locked.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(rowValue(section, "voiceMemos"), "読めません");
    auto* hint = section.findChild<QWidget*>("folderAccessHint");
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->findChild<QPushButton*>("openSettings"), nullptr);
}

TEST(SystemChecksTests, CheckingAgainKeepsTheValuesOnScreenUntilTheNewAnswer) {
    SettingsFixture f;
    auto& model = f.make();
    SystemChecksSection section(f.services.completed(model));
    f.drain();
    ASSERT_EQ(rowValue(section, "diskEncryption"), "有効です");
    // The fixture's answer is looked up at each check, so changing it here affects only the check
    // that follows. The spinner belongs to the first answer; a repeated check leaves the old text
    // in place until its own answer arrives.
    f.encrypted = false;
    section.check();
    EXPECT_EQ(rowValue(section, "diskEncryption"), "有効です");
    f.drain();
    EXPECT_EQ(rowValue(section, "diskEncryption"), "オフです");
}

TEST(SystemChecksTests, AnchorsOpenTheirDesktopToolWithAFixedArgumentList) {
    struct Case {
        const char* anchor;
        std::string desktop;
        // Only membership counts here, not order: on GNOME, "pavucontrol" listed first still loses
        // to "gnome-control-center". A desktop without its own tool can use the other one, as KDE
        // does with only "gnome-control-center" installed.
        std::vector<std::string> installed;
        std::vector<std::string> expected;  // program and arguments; empty: no link
    };
    const Case cases[] = {
        {"Privacy_Microphone",
         "GNOME",
         {"gnome-control-center", "systemsettings"},
         {"gnome-control-center", "sound"}},
        {"Privacy_Microphone",
         "KDE",
         {"gnome-control-center", "systemsettings"},
         {"systemsettings", "kcm_pulseaudio"}},
        {"Privacy_ScreenCapture",
         "KDE",
         {"gnome-control-center"},
         {"gnome-control-center", "sound"}},
        {"Notifications",
         "GNOME",
         {"gnome-control-center", "systemsettings"},
         {"gnome-control-center", "notifications"}},
        {"Notifications", "KDE", {"systemsettings"}, {"systemsettings", "kcm_notifications"}},
        {"Privacy_Microphone", "XFCE", {}, {}},
        // Without the desktop's own settings, an installed mixer opens instead.
        {"Privacy_Microphone", "XFCE", {"pavucontrol"}, {"pavucontrol"}},
        {"Privacy_ScreenCapture", "LXQt", {"pwvucontrol", "pavucontrol-qt"}, {"pavucontrol-qt"}},
        {"Privacy_Microphone",
         "GNOME",
         {"pavucontrol", "gnome-control-center"},
         {"gnome-control-center", "sound"}},
        {"Notifications", "XFCE", {"pavucontrol"}, {}},
        {"Privacy_AllFiles", "GNOME", {"gnome-control-center"}, {}},
        {"FileVault", "GNOME", {"gnome-control-center"}, {}},
        {"Privacy_Microphone; rm -rf x", "GNOME", {"gnome-control-center"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.anchor) + " on " + c.desktop);
        std::vector<std::vector<std::string>> launched;
        SystemSettingsLinks links(
            [&](const std::string& program, const std::vector<std::string>& arguments) {
                std::vector<std::string> call{program};
                call.insert(call.end(), arguments.begin(), arguments.end());
                launched.push_back(call);
                return true;
            },
            [&](const std::string& program) {
                return std::find(c.installed.begin(), c.installed.end(), program) !=
                       c.installed.end();
            },
            c.desktop);
        // Both answers must agree. Since canOpen() runs first and the record below holds exactly
        // one call, asking must not launch anything by itself.
        EXPECT_EQ(links.canOpen(c.anchor), !c.expected.empty());
        EXPECT_EQ(links.open(c.anchor), !c.expected.empty());
        // For an anchor without a link, a false result is not enough: the launcher must not have
        // been called either. The anchor with a shell command appended falls here, because it
        // matches no known name.
        if (c.expected.empty())
            EXPECT_TRUE(launched.empty());
        else
            EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{c.expected}));
    }
}

TEST(SystemChecksTests, RevealAsksTheFileManagerAndElseOpensTheParentFolder) {
    std::vector<QString> asked;
    std::vector<QUrl> opened;
    // The lambdas capture these flags by reference, so flipping one changes the answer to the next
    // reveal.
    bool answers = true;
    bool folderProgram = true;
    FolderReveal reveal{[&](const QString& url) {
                            asked.push_back(url);
                            return answers;
                        },
                        [&](const QUrl& url) {
                            opened.push_back(url);
                            return folderProgram;
                        }};
    EXPECT_TRUE(reveal("/srv/data dir/Quillmere"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].toStdString(), "file:///srv/data dir/Quillmere");
    EXPECT_TRUE(opened.empty());
    answers = false;
    // The file manager is asked again and declines, so the parent folder is opened in its place,
    // as a local file URL.
    EXPECT_TRUE(reveal("/srv/data dir/Quillmere"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toLocalFile().toStdString(), "/srv/data dir");
    // Neither the file manager's service nor a program for folders: nothing was shown.
    folderProgram = false;
    EXPECT_FALSE(reveal("/srv/data dir/Quillmere"));
    EXPECT_FALSE(reveal(""));
    // Four calls gave three questions: the empty path is refused before the file manager is asked.
    EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace quillmere::testing
