/*
 * Checks the switch that starts a program at login by means of a desktop entry in an autostart
 * folder. The quoting cases settle the Exec line that setEnabled(true) writes; the other tests
 * switch entries on and off and compare isEnabled() with the file on disk. Because the entry's
 * text decides the state, a test can also write an entry by hand and ask for it. The folder is
 * given directly or found through XDG_CONFIG_HOME and HOME, which ScopedEnv points into a TempDir.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "QuillmereSupport/LoginItem.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A file that cannot be opened gives an empty string, so a missing entry shows up as a failed text
// check.
std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(LoginItemTests, ExecQuotesArgumentsAsDesktopEntriesRequire) {
    struct Case {
        std::vector<std::string> command;
        std::string exec;
    };
    // Two layers of escaping apply. Inside double quotes a backslash goes before ", `, $ and \,
    // and the desktop file's own string rules then double each backslash: a\b becomes a\\b, then
    // a\\\\b. A line break needs only the second layer and becomes \n. A percent sign is doubled
    // because a single one starts a field code, and an empty argument needs "" to remain an
    // argument.
    const Case cases[] = {
        {{"/usr/bin/quillmere"}, "/usr/bin/quillmere"},
        {{"/opt/Quill mere/quillmere"}, "\"/opt/Quill mere/quillmere\""},
        {{"/x/quillmere", "--at-login"}, "/x/quillmere --at-login"},
        {{"/x/100%"}, "/x/100%%"},
        {{"/x/$HOME/q"}, "\"/x/\\\\$HOME/q\""},
        {{"/x/a\\b"}, "\"/x/a\\\\\\\\b\""},  // four backslashes for one
        {{"/x/it's"}, "\"/x/it's\""},
        {{"/x/say\"hi\""}, "\"/x/say\\\\\"hi\\\\\"\""},
        {{"/x/`id`"}, "\"/x/\\\\`id\\\\`\""},
        {{"/x/a;b&c|d"}, "\"/x/a;b&c|d\""},
        {{"~/q"}, "\"~/q\""},
        {{"/x/会議"}, "/x/会議"},
        {{"/x/q", ""}, "/x/q \"\""},
        {{"/x/line\nbreak"}, "\"/x/line\\nbreak\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quillmere::testing::item(c.command, 0));
        EXPECT_EQ(LoginItem::execValue(c.command), c.exec);
    }
}

TEST(LoginItemTests, SwitchingOnWritesTheAutostartEntryAndOffRemovesIt) {
    TempDir dir;
    // Must be set before `item` is built, as no folder is passed and the default one depends on
    // this variable.
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    LoginItem item({"/opt/Quill mere/quillmere"});
    EXPECT_EQ(item.file(), dir / "autostart" / "app.quillmere.mac.desktop");
    EXPECT_FALSE(item.isEnabled());

    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    const std::string entry = contents(item.file());
    // rfind with position 0 matches only at the very start. The line breaks around the keys below
    // make each search match a whole line.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=\"/opt/Quill mere/quillmere\"\n"), std::string::npos);
    // Written whole: nothing but the entry is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "autostart"), fs::directory_iterator()),
              1);

    item.setEnabled(true);  // again: the same entry
    EXPECT_EQ(contents(item.file()), entry);

    item.setEnabled(false);
    EXPECT_FALSE(fs::exists(item.file()));
    EXPECT_FALSE(item.isEnabled());
    // Switching off with no file present is not an error.
    EXPECT_NO_THROW(item.setEnabled(false));
}

TEST(LoginItemTests, TheLibraryAndTheRecorderHaveEntriesOfTheirOwn) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    LoginItem library({"/usr/bin/quillmere"});
    LoginItem recorder({"/usr/bin/quillmere-recorder"}, {}, LoginItem::recorder);
    EXPECT_NE(library.file(), recorder.file());

    recorder.setEnabled(true);
    EXPECT_TRUE(recorder.isEnabled());
    EXPECT_FALSE(library.isEnabled());
    EXPECT_NE(contents(recorder.file()).find("\nName=Quillmere Recorder\n"), std::string::npos);

    // Writes and removes the library's entry while the recorder's exists, to show that removing
    // one leaves the other alone.
    library.setEnabled(true);
    library.setEnabled(false);
    EXPECT_TRUE(recorder.isEnabled());
}

TEST(LoginItemTests, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
    struct Case {
        std::string text;
        bool enabled;
    };
    // Blanks around the equals sign do not matter, and Hidden counts only inside the [Desktop
    // Entry] group, so the one under [Other] leaves the entry on. A file without that group is off
    // even though it exists.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=q\n", true},
        {"[Desktop Entry]\nExec=q\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=q\nHidden = true\n", false},
        {"[Desktop Entry]\nExec=q\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=q\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=q\n[Other]\nHidden=true\n", true},
        {"# nothing\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        LoginItem item({"q"}, dir.path());
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // isEnabled() reads it.
        std::ofstream(item.file()) << c.text;
        EXPECT_EQ(item.isEnabled(), c.enabled);
    }
}

TEST(LoginItemTests, TheFolderFollowsTheXdgRules) {
    TempDir dir;
    // Gives the fallback a known place, apart from the real home folder.
    ScopedEnv home("HOME", dir.path().c_str());
    {
        ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").c_str());
        EXPECT_EQ(LoginItem::defaultFolder(), dir / "cfg" / "autostart");
    }
    // The XDG rules treat an empty value like an unset one and ignore relative paths, so both fall
    // back to ~/.config.
    for (const char* ignored : {"", "relative/cfg"}) {
        ScopedEnv config("XDG_CONFIG_HOME", ignored);
        EXPECT_EQ(LoginItem::defaultFolder(), dir / ".config" / "autostart");
    }
    ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(LoginItem::defaultFolder(), dir / ".config" / "autostart");
}

TEST(LoginItemTests, AFolderThatCannotBeMadeFailsAndLeavesItOff) {
    TempDir dir;
    // A plain file takes the folder's name, so the folder cannot be created. The error reaches the
    // caller, and the existing path must not be taken for an entry.
    std::ofstream(dir / "autostart") << "a file in the way";
    LoginItem item({"q"}, dir / "autostart");
    EXPECT_THROW(item.setEnabled(true), fs::filesystem_error);
    EXPECT_FALSE(item.isEnabled());
}

}  // namespace
}  // namespace quillmere
