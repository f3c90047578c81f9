/*
 * Checks the AI settings page by clicking its widgets as a user would and reading the outcome back
 * from the model, the stored setting values and the fixture's count of saves. Recordings, settings
 * and log rows that a test needs are written before the page is built, and the page is always
 * built over a model already made by f.make(). The command rows need no page: a real shell and the
 * JSON parser read the copied texts back and must arrive at the original path.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereApp/Settings/AISettingsPage.hpp"
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"
#include "QuillmereCore/Store/AccessLog.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "Support/ButtonText.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {
namespace {

void addSource(TestLibrary& library, const std::string& source) {
    auto recording = library.newRecording();
    recording.source = source;
    library.addRecording(recording);
}

// Compares the raw text of each box, before Qt turns a doubled ampersand into a single one, so it
// suits plain names such as A. Returns null when no box matches.
QCheckBox* sourceSwitch(const QWidget& page, const std::string& name) {
    for (auto* box : page.findChildren<QCheckBox*>()) {
        if (box->text().toStdString() == name)
            return box;
    }
    return nullptr;
}

TEST(AISettingsPageTests, SourceSwitchesNarrowAndWidenTheChoiceAndSaveEachChange) {
    SettingsFixture f;
    addSource(f.library, "A");
    addSource(f.library, "B");
    AppSettings stored;
    // Access is off in default settings and the source switches are disabled then, so it has to be
    // stored as on before the model is made.
    stored.aiEnabled = true;
    f.library.store().saveSettings(stored);
    auto& model = f.make();
    AISettingsPage page(model, f.services);
    ASSERT_NE(sourceSwitch(page, "A"), nullptr);
    EXPECT_TRUE(sourceSwitch(page, "すべて")->isChecked());

    // The baseline is taken after the page is built, so that only saves caused by the clicks below
    // are counted.
    int saves = f.saves;
    // "Every source" is narrowed from the sources below: on, it cannot be turned off itself.
    EXPECT_FALSE(sourceSwitch(page, "すべて")->isEnabled());
    // QAbstractButton::click() does nothing on a disabled button, so neither the state nor the
    // save count may move.
    sourceSwitch(page, "すべて")->click();
    EXPECT_TRUE(sourceSwitch(page, "すべて")->isChecked());
    EXPECT_EQ(f.saves, saves);

    // From "every source", the first click on a single source narrows the choice to that one; it
    // does not remove it from the full set.
    sourceSwitch(page, "A")->click();
    EXPECT_EQ(model.settings().aiSources, (std::vector<std::string>{"A"}));
    EXPECT_FALSE(sourceSwitch(page, "すべて")->isChecked());
    // Raises the baseline along with the check, so the count further down starts from this save.
    EXPECT_EQ(f.saves, ++saves);
    EXPECT_EQ(f.library.store().settingValue("ai_sources"), R"(["A"])");

    // B joins A, then A leaves, which keeps B alone in the list.
    sourceSwitch(page, "B")->click();
    sourceSwitch(page, "A")->click();
    EXPECT_EQ(model.settings().aiSources, (std::vector<std::string>{"B"}));
    // Turning off the last chosen source empties the list. An empty list stands for every source,
    // so the "all" switch comes back on by itself.
    sourceSwitch(page, "B")->click();
    EXPECT_TRUE(model.settings().aiSources.empty());
    EXPECT_TRUE(sourceSwitch(page, "すべて")->isChecked());
    // Three clicks since the last count, one save for each.
    EXPECT_EQ(f.saves, saves + 3);

    // The other way back to every source: with A chosen the "all" switch is off and therefore
    // clickable, and clicking it clears the list.
    sourceSwitch(page, "A")->click();
    sourceSwitch(page, "すべて")->click();
    EXPECT_TRUE(model.settings().aiSources.empty());
}

TEST(AISettingsPageTests, ASourceNameWithAnAmpersandIsShownAsItWasWritten) {
    // Qt reads a single ampersand in a button's text as a shortcut marker, so an unescaped "R&D"
    // would show as RD with the D underlined. The names cover an ampersand between spaces, inside
    // a word, already doubled, and at the end.
    const std::vector<std::string> names{"営業部 & 開発部", "R&D", "A&&B", "末尾&"};
    SettingsFixture f;
    for (const auto& name : names)
        addSource(f.library, name);
    AppSettings stored;
    stored.aiEnabled = true;
    f.library.store().saveSettings(stored);
    auto& model = f.make();
    AISettingsPage page(model, f.services);
    std::vector<std::string> shown;
    for (auto* box : page.findChildren<QCheckBox*>()) {
        // The page has other check boxes too, such as aiEnabled; only those named "source" stand
        // for a recording source.
        if (box->objectName() != "source")
            continue;
        shown.push_back(shownButtonText(box->text()).toStdString());
        EXPECT_FALSE(hasMnemonic(box->text())) << box->text().toStdString();
    }
    // Both lists are sorted because the order of the rows is not what this test is about.
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
}

TEST(AISettingsPageTests, WithAccessOffThePeriodAndSourcesCannotBeChanged) {
    SettingsFixture f;
    addSource(f.library, "A");
    // No settings were stored, so the model starts from the defaults, with access off.
    auto& model = f.make();
    AISettingsPage page(model, f.services);
    EXPECT_FALSE(page.findChild<QComboBox*>("aiScopeDays")->isEnabled());
    EXPECT_FALSE(sourceSwitch(page, "すべて")->isEnabled());
    EXPECT_FALSE(sourceSwitch(page, "A")->isEnabled());
    auto* enabled = page.findChild<QCheckBox*>("aiEnabled");
    EXPECT_TRUE(enabled->isEnabled());
    const int saves = f.saves;
    enabled->click();
    EXPECT_TRUE(model.settings().aiEnabled);
    EXPECT_EQ(f.saves, saves + 1);
    // Looked up again after the click, so the check holds even if the page has rebuilt its
    // widgets.
    auto* period = page.findChild<QComboBox*>("aiScopeDays");
    EXPECT_TRUE(period->isEnabled());
    EXPECT_EQ(period->currentText().toStdString(), "直近30日");
    // Qt emits activated for a choice made by the user and not for setCurrentIndex(), so the
    // signal is emitted by hand. Index 4 is the entry that stores 0 days.
    emit period->activated(4);
    EXPECT_EQ(model.settings().aiScopeDays, 0);
    EXPECT_EQ(f.saves, saves + 2);
    EXPECT_EQ(f.library.store().settingValue("ai_scope_days"), "0");
}

TEST(AISettingsPageTests, TheLogShowsTheFiftyNewestOfATwoHundredEntryRead) {
    SettingsFixture f;
    {
        // The inner scope ends the writer's life before the page reads the log.
        AccessLog log(f.library.paths());
        // 120 entries are more than the 50 rows shown and fewer than the 200 read. So page.log()
        // holds all 120, while the rows run from entry 120 down to 120 - 50 + 1 = 71.
        for (int i = 1; i <= 120; ++i) {
            // The two newest entries cover both kinds of client: one whose name the page rewrites
            // for display, and an unfamiliar one shown as it was logged.
            const char* client = i == 120 ? "Claude-Code" : (i == 119 ? "my-agent" : "cli");
            std::optional<std::string> query;
            // Only even entries carry a query, so entry 119 also covers the empty query label.
            if (i % 2 == 0)
                query = "会議 " + std::to_string(i);
            // Inserted by SQL to fix the time of each entry; the times rise with i, so the newest
            // entry is also the one with the highest ID.
            log.db().execute("INSERT INTO ai_access_log (at, client, tool, query, "
                             "conversation_ids) VALUES (?, ?, 'search', ?, ?)",
                             1'797'000'000.0 + i, client, query,
                             i == 120 ? std::string("[]") : std::string("[1,2,3]"));
        }
    }
    auto& model = f.make();
    AISettingsPage page(model, f.services);
    ASSERT_EQ(page.log().size(), 120u);
    const auto rows = page.findChildren<QWidget*>("logRow");
    ASSERT_EQ(rows.size(), 50);
    EXPECT_EQ(rows.front()->property("entryID").toLongLong(), 120);
    EXPECT_EQ(rows.back()->property("entryID").toLongLong(), 71);
    EXPECT_EQ(rows[0]->findChild<QLabel*>("client")->text().toStdString(), "Claude Code");
    // The count is the length of the stored ID array: "[]" gives 0 and "[1,2,3]" gives 3.
    EXPECT_EQ(rows[0]->findChild<QLabel*>("count")->text().toStdString(), "0件");
    EXPECT_EQ(rows[0]->findChild<QLabel*>("query")->text().toStdString(), "会議 120");
    EXPECT_EQ(rows[1]->findChild<QLabel*>("client")->text().toStdString(), "my-agent");
    EXPECT_EQ(rows[1]->findChild<QLabel*>("query")->text().toStdString(), "");
    EXPECT_EQ(rows[1]->findChild<QLabel*>("count")->text().toStdString(), "3件");
    EXPECT_FALSE(shows(page, "まだ読まれていません"));
}

TEST(AISettingsPageTests, AnEmptyOrUnreadableLogSaysNothingWasRead) {
    SettingsFixture f;
    auto& model = f.make();
    {
        // This page is gone before the log file is replaced below.
        AISettingsPage page(model, f.services);
        EXPECT_TRUE(shows(page, "まだ読まれていません"));
    }
    // A log file that is no database.
    std::filesystem::remove(f.library.root() / "ai_access_log.sqlite");
    std::FILE* file = std::fopen((f.library.root() / "ai_access_log.sqlite").c_str(), "w");
    std::fputs("not a database, not at all", file);
    std::fclose(file);
    // A new page over the same model meets the broken file. It must come up with an empty log
    // instead of letting the error out of its constructor.
    AISettingsPage page(model, f.services);
    EXPECT_TRUE(page.log().empty());
    EXPECT_TRUE(shows(page, "まだ読まれていません"));
}

TEST(AISettingsPageTests, CopyRowsQuoteThePathSoThatEveryCommandStillWorks) {
    // After one plain path, each of the others holds something that careless quoting would break:
    // a space, a single quote, double quotes with a dollar sign, a backslash, and text outside
    // ASCII.
    const std::string paths[] = {
        "/opt/Quillmere/Helpers/quillmere",
        "/home/a b/Helpers/quillmere",
        "/tmp/it's/quillmere",
        "/tmp/\"q\"/$HOME/quillmere",
        "/tmp/back\\slash/quillmere",
        "/tmp/日本語 フォルダ/quillmere",
    };
    TempDir dir;
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        // Texts 0, 1 and 3 are shell commands; text 2 is a JSON member, so it is checked by
        // parsing instead.
        const auto texts = AISettingsPage::copyTexts(path);
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_EQ(texts[0].label, "Claude Code");
        EXPECT_EQ(texts[2].label, "Claude Desktop など");

        // The shell reads each command back into exactly the intended words.
        const auto words = [&](const std::string& command) {
            const auto script = dir / "words.sh";
            std::FILE* out = std::fopen(script.c_str(), "w");
            // "set --" makes the command's words the positional parameters, and the loop prints
            // one per line. A quoted "/home/a b/..." comes out as one line, an unquoted one as
            // two. The command is an argument and not part of the format, so percent signs in it
            // stay as they are.
            std::fprintf(out, "set -- %s\nfor w; do printf '%%s\\n' \"$w\"; done\n",
                         command.c_str());
            std::fclose(out);
            std::string printed;
            std::FILE* pipe = ::popen(("sh " + script.string()).c_str(), "r");
            char buffer[512];
            // A line longer than the buffer arrives in several pieces, which the appending joins
            // again.
            while (std::fgets(buffer, sizeof buffer, pipe))
                printed += buffer;
            ::pclose(pipe);
            return printed;
        };
        EXPECT_EQ(words(quillmere::testing::item(texts, 0).text),
                  "claude\nmcp\nadd\nquillmere\n--\n" + path + "\nmcp\n");
        EXPECT_EQ(words(quillmere::testing::item(texts, 1).text),
                  "codex\nmcp\nadd\nquillmere\n--\n" + path + "\nmcp\n");
        EXPECT_EQ(words(quillmere::testing::item(texts, 3).text),
                  path + "\nsearch\n検索語\n--json\n");

        // The member reads back as JSON with the path unchanged.
        auto member = json::parse("{" + quillmere::testing::item(texts, 2).text + "}");
        // The copied text is a bare member meant to go inside an existing object, so it was
        // wrapped in braces for parsing.
        ASSERT_TRUE(member);
        EXPECT_EQ((*member)["quillmere"]["command"], path);
        EXPECT_EQ((*member)["quillmere"]["args"], Json::array({"mcp"}));
        // rfind() from position 0 can match only at the start, so this is a "starts with" check.
        // It pins the order and spacing that parsing alone would not notice.
        EXPECT_EQ(quillmere::testing::item(texts, 2).text.rfind("\"quillmere\": {\"command\":", 0),
                  0u);
    }
}

TEST(AISettingsPageTests, TheCopyButtonPutsItsRowsTextOnTheClipboard) {
    SettingsFixture f;
    auto& model = f.make();
    AISettingsPage page(model, f.services);
    const auto buttons = page.findChildren<QToolButton*>("copy");
    ASSERT_EQ(buttons.size(), 4);
    // The first and last rows are clicked, so a button bound to the wrong row would show up in the
    // order and content of f.copied.
    buttons[0]->click();
    buttons[3]->click();
    const auto expected = AISettingsPage::copyTexts(f.tool);
    EXPECT_EQ(f.copied, (std::vector<std::string>{quillmere::testing::item(expected, 0).text,
                                                  quillmere::testing::item(expected, 3).text}));
    EXPECT_EQ(buttons[0]->toolTip().toStdString(), "コピー");
}

}  // namespace
}  // namespace quillmere::testing
