/*
 * Checks the page that shows mirrored conversations and the commands for connecting AI tools.
 * Label rules are tested directly through static functions. The other tests build a model and
 * context with WindowFixture, feed a changed sender status through cycle(), and read the page's
 * widgets by object name. The copied commands are also run in a real shell with awkward paths, and
 * the refresh timer is driven by a fake clock. Files, tool paths and root names must be set before
 * make(), which builds the model from them.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmereRecorder/Pages/MirrorView.hpp"
#include "QuillmereRecorderTests/Shell/WindowFixture.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// A card with just an id and a name. The id matches the "library-1" that the mirror states below
// use.
Card library(const std::string& name) {
    Card card;
    card.id = "library-1";
    card.name = name;
    return card;
}

// Fills in a mirror state in one expression so it can stand in a case table. A missing libraryID
// means no library is mirrored, and 0 days means no limit on the period.
Store::MirrorState mirrorState(std::optional<std::string> libraryID, std::int64_t days,
                               std::optional<Date> receivedAt, std::int64_t conversations) {
    Store::MirrorState state;
    state.library = std::move(libraryID);
    state.scopeDays = days;
    state.receivedAt = receivedAt;
    state.conversations = conversations;
    return state;
}

std::string footer(const QWidget& section) { return labelText(section, "sectionFooter"); }

std::string header(const QWidget& section) { return labelText(section, "sectionHeader"); }

/// What `sh -c` prints for `script`, as a user's shell would run the pasted text.
std::string shell(const std::string& script) {
    // The script goes to sh as one argument, so it is parsed once, by that shell alone. Only
    // standard output is returned, so an error message from the shell shows up as missing text in
    // the comparison.
    QProcess process;
    process.start("sh", {"-c", QString::fromStdString(script)});
    // False after ten seconds, and also when sh could not be started. The marker text then makes
    // the comparison fail readably, and the test does not hang.
    if (!process.waitForFinished(10'000))
        return "(did not finish)";
    return process.readAllStandardOutput().toStdString();
}

TEST(MirrorViewTests, ThePeriodLabelFollowsTheMirrorState) {
    struct Case {
        const char* name;
        std::optional<Store::MirrorState> mirror;
        const char* label;
    };
    // A missing library is looked at before the number of days: with no library, 0 days gives the
    // dash and not "全部". With a library, 0 gives "全部" and 7 gives "直近7日".
    const Case cases[] = {
        {"no mirror state", std::nullopt, "—"},
        {"no library yet", mirrorState(std::nullopt, 7, std::nullopt, 0), "—"},
        {"no library, no limit", mirrorState(std::nullopt, 0, std::nullopt, 0), "—"},
        {"no limit", mirrorState("library-1", 0, std::nullopt, 3), "全部"},
        {"a week", mirrorState("library-1", 7, std::nullopt, 3), "直近7日"},
        {"a year", mirrorState("library-1", 365, std::nullopt, 3), "直近365日"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MirrorView::scopeLabel(c.mirror), c.label);
    }
}

TEST(MirrorViewTests, TheRightsLabelNeedsTheMirrorRight) {
    struct Case {
        const char* name;
        bool status;
        std::optional<BoxHTTP::Access> access;
        const char* label;
    };
    // Access lists the mirror, audio and edit rights in that order. Without the mirror right the
    // other two are ignored, so {false, true, true} reads the same as having no answer at all.
    // With it, the granted extras are appended in a fixed order.
    const Case cases[] = {
        {"no status", false, std::nullopt, "会話を見る（書斎 に確かめていません）"},
        {"no answer yet", true, std::nullopt, "会話を見る（書斎 に確かめていません）"},
        {"mirror off", true, BoxHTTP::Access{false, false, false},
         "会話を見る（書斎 に確かめていません）"},
        {"mirror off, others on", true, BoxHTTP::Access{false, true, true},
         "会話を見る（書斎 に確かめていません）"},
        {"mirror", true, BoxHTTP::Access{true, false, false}, "会話を見る"},
        {"mirror and audio", true, BoxHTTP::Access{true, true, false}, "会話を見る・音声を聞く"},
        {"mirror and edit", true, BoxHTTP::Access{true, false, true}, "会話を見る・手を入れる"},
        {"all three", true, BoxHTTP::Access{true, true, true},
         "会話を見る・音声を聞く・手を入れる"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two levels can be empty: there may be no status yet, or a status whose access has not
        // been answered. The table needs both, because the label has to cope with either.
        std::optional<Sender::Status> status;
        if (c.status) {
            status.emplace();
            status->access = c.access;
        }
        EXPECT_EQ(MirrorView::accessLabel(status, "書斎"), c.label);
    }
}

TEST(MirrorViewTests, ANeverPairedRecorderShowsTheEmptyRows) {
    // Both turns must show the same page. The first has no status at all; the second runs a cycle
    // that leaves the library unset.
    for (const bool withStatus : {false, true}) {
        SCOPED_TRACE(withStatus ? "a status without a library" : "no status yet");
        WindowFixture f;
        f.make();
        if (withStatus)
            f.cycle([](Sender::Status&) {});
        MirrorView view(*f.context);
        auto* section = view.findChild<QWidget*>("mirrorSection");
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(header(*section), "Quillmere の会話（このコンピュータに届いた分）");
        EXPECT_EQ(labelText(view, "conversations"), "0件");
        EXPECT_EQ(labelText(view, "receivedAt"), "まだ");
        EXPECT_EQ(labelText(view, "scope"), "—");
        // With no library name to show, the texts fall back to "Quillmere", here and in the
        // header.
        EXPECT_EQ(labelText(view, "access"), "会話を見る（Quillmere に確かめていません）");
        // Lines with nothing to report must not exist at all. A label with empty text would fail
        // this check.
        for (const char* line : {"pendingCommands", "commandError", "onTheWay", "failedData"})
            EXPECT_EQ(view.findChild<QLabel*>(line), nullptr) << line;
        std::vector<std::string> labels;
        for (auto* label : section->findChildren<QLabel*>("rowLabel"))
            labels.push_back(label->text().toStdString());
        // Compares the row titles with their order, so an added, missing or moved row fails here.
        EXPECT_EQ(labels, (std::vector<std::string>{"会話", "最後に受け取った", "届く会話の期間",
                                                    "このコンピュータでできること"}));
    }
}

TEST(MirrorViewTests, AMirroredLibraryShowsItsCountsRightsRequestsAndReport) {
    WindowFixture f;
    f.make();
    const Date received{1'699'990'000};
    // The status is shaped before the view is built, so this test covers what the constructor
    // shows. Updating an existing page is covered by the renaming test.
    f.cycle([&](Sender::Status& s) {
        s.library = library("書斎の Quillmere");
        s.mirror = mirrorState("library-1", 30, received, 42);
        s.access = BoxHTTP::Access{true, true, false};
        s.pendingCommands = 2;
        s.commandError = "頼みごとを届けられません: 403";
        s.mirrorReport.waiting = 1;
        s.mirrorReport.downloading = 2;
        s.mirrorReport.failed = {"mirror-7.qmenv: 壊れています", "mirror-9.qmenv: 読めません"};
    });
    MirrorView view(*f.context);
    auto* section = view.findChild<QWidget*>("mirrorSection");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(header(*section), "書斎の Quillmere の会話（このコンピュータに届いた分）");
    EXPECT_EQ(labelText(view, "conversations"), "42件");
    // The expected text comes from the same formatter the page's value must match, so the check
    // does not depend on how a date is written.
    EXPECT_EQ(labelText(view, "receivedAt"), Formatters::dateTime(received));
    EXPECT_EQ(labelText(view, "scope"), "直近30日");
    EXPECT_EQ(labelText(view, "access"), "会話を見る・音声を聞く");
    EXPECT_EQ(labelText(view, "pendingCommands"),
              "書斎の Quillmere にまだ届けていない頼みごと 2件（つながったら送ります）");
    EXPECT_EQ(labelText(view, "commandError"), "頼みごとを届けられません: 403");
    // The line adds up conversations still waiting and those being downloaded: 1 + 2 = 3.
    EXPECT_EQ(labelText(view, "onTheWay"),
              "届きかけの会話 3件（クラウドから落ちてくるのを待っています）");
    // Each failure gets a label of its own under the same object name, in the order of the report.
    EXPECT_EQ(labelTexts(view, "failedData"),
              (std::vector<std::string>{"開けない会話のデータ: mirror-7.qmenv: 壊れています",
                                        "開けない会話のデータ: mirror-9.qmenv: 読めません"}));
    // Asks for a clearly red colour within bounds and not one exact value, then requires the
    // failure lines to use the same colour as the command error.
    const QColor red =
        view.findChild<QLabel*>("commandError")->palette().color(QPalette::WindowText);
    EXPECT_GT(red.red(), 180);
    EXPECT_LT(red.green(), 80);
    EXPECT_EQ(view.findChild<QLabel*>("failedData")->palette().color(QPalette::WindowText), red);
}

TEST(MirrorViewTests, QuietCountsShowNoLines) {
    WindowFixture f;
    f.make();
    f.cycle([](Sender::Status& s) {
        s.pendingCommands = 0;
        s.mirrorReport.waiting = 0;
        s.mirrorReport.downloading = 0;
        // A report entry need not name a file. The text is put after the prefix unchanged, and it
        // appears even though both transfer counts are zero.
        s.mirrorReport.failed = {"一覧を読めません"};
    });
    MirrorView view(*f.context);
    EXPECT_EQ(view.findChild<QLabel*>("pendingCommands"), nullptr);
    EXPECT_EQ(view.findChild<QLabel*>("onTheWay"), nullptr);
    EXPECT_EQ(labelTexts(view, "failedData"),
              std::vector<std::string>{"開けない会話のデータ: 一覧を読めません"});
}

TEST(MirrorViewTests, ANewLibraryNameReachesEveryText) {
    WindowFixture f;
    f.make();
    // The inner function copies the name, because the string it was given may be gone by the time
    // cycle() calls it.
    const auto named = [](const std::string& name) {
        return [name](Sender::Status& s) {
            s.library = library(name);
            s.pendingCommands = 1;
        };
    };
    f.cycle(named("書斎"));
    // Built between the two cycles, so the constructor puts the first name into the texts and the
    // second cycle has to replace it in a page that already exists.
    MirrorView view(*f.context);
    f.cycle(named("会議室"));
    auto* section = view.findChild<QWidget*>("mirrorSection");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(header(*section), "会議室 の会話（このコンピュータに届いた分）");
    EXPECT_EQ(labelText(view, "pendingCommands"),
              "会議室 にまだ届けていない頼みごと 1件（つながったら送ります）");
    EXPECT_EQ(labelText(view, "access"), "会話を見る（会議室 に確かめていません）");
    EXPECT_EQ(footer(*section),
              "会議室 の設定「ほかの機器」で、このコンピュータの「会話を見られる」をオンにすると、"
              "会話の文字・要約・議事録・題名がこのコンピュータに届きます。「音声も聞ける」「手を"
              "入れられる」もオンにすると、「会話」の窓で再生したり、議事録を作る・題名を変える・"
              "ゴミ箱に入れるを 会議室 に頼めます。届く期間と録音元は 会議室 の設定「AI 連携」で決"
              "まります");
    // The footer repeats the name several times. This catches a place that still holds the old
    // one.
    EXPECT_EQ(footer(*section).find("書斎"), std::string::npos);
}

TEST(MirrorViewTests, OpenConversationsOpensTheWindowAndActivates) {
    WindowFixture f;
    f.make();
    MirrorView view(*f.context);
    auto* open = buttonNamed(view, "openConversations");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text().toStdString(), "会話を開く…");
    EXPECT_EQ(open->toolTip().toStdString(),
              "届いた会話を一覧・検索して読む（Quillmere と同じ画面）");
    open->click();
    // One click must ask for the conversations window exactly once and bring the application
    // forward exactly once.
    EXPECT_EQ(f.opened, std::vector<QString>{"conversations"});
    EXPECT_EQ(f.activations, 1);
}

TEST(MirrorViewTests, EachCopyRowCopiesItsOwnCommandAndSaysSo) {
    WindowFixture f;
    RecorderModel& model = f.make();
    MirrorView view(*f.context);
    auto* section = view.findChild<QWidget*>("mcpSection");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(header(*section), "AI 連携（MCP）");
    const auto rows = section->findChildren<QWidget*>("copyRow");
    const auto commands = model.mcpCommands();
    // Both sizes are asserted before the loop, since it uses one index for the rows and the
    // commands and would otherwise read past the shorter list.
    ASSERT_EQ(rows.size(), 4);
    ASSERT_EQ(commands.size(), 4u);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i].app);
        QWidget* row = rows[static_cast<int>(i)];
        EXPECT_EQ(labelText(*row, "copyLabel"), commands[i].app);
        EXPECT_EQ(labelText(*row, "copyText"), commands[i].command);
        auto* copy = buttonNamed(*row, "copy");
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->toolTip().toStdString(), "コピー");
        // The clipboard and the notice are reset for each row. Otherwise the notice left by the
        // previous row would let a button that sets none pass.
        QGuiApplication::clipboard()->setText("something else");
        model.setNotice(std::nullopt);
        copy->click();
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), commands[i].command);
        EXPECT_EQ(model.notice(),
                  "コマンドをコピーしました。ターミナルに貼り付けて実行してください");
    }
    EXPECT_NE(footer(*section).find("QUILLMERE_HOME"), std::string::npos);
}

TEST(MirrorViewTests, CopiedCommandsRunWithPathsHoldingSpacesAndQuotes) {
    WindowFixture f;
    // Spaces, both kinds of quotes and a dollar sign each mean something to a shell. With poor
    // quoting $HOME would be expanded or the path split in two. It must be set before make(),
    // which derives the data root from it.
    f.harness.rootName = "Recorder \"Home\" it's $HOME";
    // Backticks join the quotes here: inside plain double quotes the shell would try to run x as a
    // command.
    const fs::path tools = f.harness.home.path() / "Tool's \"folder\" `x`";
    fs::create_directories(tools);
    f.harness.aiTool = tools / "quillmere";
    // The tool prints its data root and its arguments.
    std::ofstream(f.harness.aiTool) << "#!/bin/sh\nprintf '%s|' \"$QUILLMERE_HOME\" \"$@\"\n";
    // The stream above was a temporary, so the script is already written and closed. Permission to
    // execute is added here, because the last check runs the file as a program.
    fs::permissions(f.harness.aiTool, fs::perms::owner_all);
    RecorderModel& model = f.make();
    MirrorView view(*f.context);
    const std::string root = model.paths().root.string();
    const std::string tool = f.harness.aiTool.string();

    std::vector<std::string> copied;
    for (auto* row : view.findChildren<QWidget*>("copyRow")) {
        buttonNamed(*row, "copy")->click();
        copied.push_back(QGuiApplication::clipboard()->text().toStdString());
    }
    ASSERT_EQ(copied.size(), 4u);
    // The body of a shell function that prints each argument followed by a bar, so the arguments
    // mcp and add give "mcp|add|". An argument split at a space would show an extra bar.
    const std::string printArgs = "printf '%s|' \"$@\"";
    // The function takes the place of the real claude command, so the test does not need it
    // installed. It sees the arguments exactly as the shell passes them on after removing the
    // quotes.
    EXPECT_EQ(shell("claude() { " + printArgs + "; }\n" + copied[0]),
              "mcp|add|quillmere|-e|QUILLMERE_HOME=" + root + "|--|" + tool + "|mcp|");
    EXPECT_EQ(shell("codex() { " + printArgs + "; }\n" + copied[1]),
              "mcp|add|quillmere|--env|QUILLMERE_HOME=" + root + "|--|" + tool + "|mcp|");
    // The third text is a JSON member without the surrounding braces, meant to be pasted into an
    // existing object. Adding the braces makes it parseable, and parsing checks the escaping of
    // the quotes in both paths.
    const auto json = nlohmann::json::parse("{" + copied[2] + "}");
    EXPECT_EQ(json.at("quillmere").at("command"), tool);
    EXPECT_EQ(json.at("quillmere").at("args"), nlohmann::json::array({"mcp"}));
    EXPECT_EQ(json.at("quillmere").at("env").at("QUILLMERE_HOME"), root);
    // The last command runs the script written above. The script prints QUILLMERE_HOME before its
    // arguments, so the root comes first and proves that the variable reached the tool.
    EXPECT_EQ(shell(copied[3]), root + "|search|検索語|--json|");
}

TEST(MirrorViewTests, WhileShownThePageRefreshesEveryFiveSeconds) {
    WindowFixture f;
    RecorderModel& model = f.make();
    // Publishes a status with 99 waiting requests, a value no refresh would produce, and confirms
    // that the model took it. A later 0 can then only come from a refresh.
    const auto marked = [&f] {
        f.cycle([](Sender::Status& s) { s.pendingCommands = 99; });
        return f.model->status()->pendingCommands == 99;
    };
    // The sender's own snapshot has no requests waiting; a refresh puts it in place of the
    // marked status of a cycle.
    const auto refreshed = [&model] {
        return model.status() && model.status()->pendingCommands == 0;
    };
    ASSERT_TRUE(marked());
    MirrorView view(*f.context);
    f.drain();
    EXPECT_FALSE(refreshed()) << "a page never shown asks for nothing";

    view.show();
    f.drain();
    EXPECT_TRUE(refreshed()) << "shown: at once";
    // The page has to follow the refreshed status too, so its line about waiting requests is gone.
    EXPECT_EQ(labelText(view, "pendingCommands"), "");

    ASSERT_TRUE(marked());
    // The clock is moved by hand, so nothing really waits. Four seconds must not be enough, and
    // the one second added below reaches exactly five.
    f.harness.bootClock->advance(std::chrono::seconds(4));
    f.drain();
    EXPECT_FALSE(refreshed());
    f.harness.bootClock->advance(std::chrono::seconds(1));
    f.drain();
    EXPECT_TRUE(refreshed()) << "five seconds later";

    view.hide();
    // Marked again after hiding, so that the earlier refresh cannot be mistaken for a new one. The
    // six seconds below would be past the next refresh if the timer still ran.
    ASSERT_TRUE(marked());
    f.harness.bootClock->advance(std::chrono::seconds(6));
    f.drain();
    EXPECT_FALSE(refreshed()) << "hidden: no more refreshes";

    view.show();
    f.drain();
    EXPECT_TRUE(refreshed()) << "shown again: at once";
}

}  // namespace
}  // namespace quillmere::testing
