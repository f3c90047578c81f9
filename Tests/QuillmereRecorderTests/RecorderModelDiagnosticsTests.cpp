/*
 * Builds a recorder model on a harness of fakes and checks what it reports about itself for a
 * person to read or copy. One half compares the key-to-text map of problemState() with settings
 * laid down before make() and with capture events, which reach the model once the main queue is
 * pumped. The other half takes the entries of mcpCommands(), runs the shell ones through /bin/sh
 * and parses the JSON one, so quoting is judged by the readers that will meet it.
 */
#include "QuillmereRecorder/RecorderModel.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "Support/Checked.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::RecorderModelHarness;

/// What `sh -c` prints for `command`, with `prelude` run first.
std::string shell(const std::string& prelude, const std::string& command) {
    // The prelude stands on its own line before the command, so a function defined there takes the
    // place of a program with the same name. That lets a test catch `claude ...` without that
    // client being installed.
    const std::string script = prelude + "\n" + command;
    // The process id keeps test processes that run side by side from writing over each other's
    // script. Calls within one process share the name, which works because each call removes its
    // file before it returns.
    const fs::path file =
        fs::temp_directory_path() / ("quillmere-sh-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell reads it. Going through a file also spares the command a second layer
    // of quoting.
    std::ofstream(file) << script;
    std::string out;
    // If the pipe cannot be opened the result stays empty, and the caller's comparison fails on
    // that.
    if (FILE* pipe = ::popen(("/bin/sh " + file.string()).c_str(), "r")) {
        std::array<char, 256> buffer{};
        // Only the n bytes just read are appended, since the last read is usually shorter than the
        // buffer and the rest still holds older bytes. A count of zero ends the loop.
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
            out.append(buffer.data(), n);
        ::pclose(pipe);
    }
    // pclose has waited for the shell to end, so nothing reads the script any more.
    fs::remove(file);
    return out;
}

TEST(RecorderModelDiagnosticsTests, BeforeTheFirstCycleTheStateShowsUnknownsAndZeros) {
    RecorderModelHarness harness;
    harness.senderError = "壊れています";
    auto model = harness.make();
    // The whole map is compared, so an extra key fails the test as much as a missing one:
    // sendError, for example, must be absent here, not empty.
    const std::map<std::string, std::string> expected = {
        {"recording", "stopped"},
        {"mic", "ふつう"},
        {"systemAudio", "オフ"},
        {"pairing", "?"},
        {"reachable", "届かない"},
        {"pendingChunks", "0件"},
        {"pendingCommands", "0件"},
        {"access", "?"},
        {"mirrorConversations", "0件"},
        {"p2p", "止まっています"},
        {"tailnet", "オフ"},
        {"watchFolder", "なし"},
        {"startupError", "データを開けません: 壊れています"},
    };
    EXPECT_EQ(model->problemState(), expected);
}

TEST(RecorderModelDiagnosticsTests, TheStateFollowsTheFieldsAndTheLastStatus) {
    RecorderModelHarness harness;
    // Settings have to be in place before make(), because the model acts on them while it starts.
    // With consent at "1" it is already recording when the events below arrive.
    harness.settings["recorder_consent"] = "1";
    harness.settings["recorder_p2p"] = "0";
    harness.settings["recorder_tailnet"] = "1";
    // Shapes the status the model gets from a cycle. Each value is chosen to be recognisable in
    // the text, such as 12 pending becoming "12件".
    harness.shapeStatus = [](Sender::Status& status) {
        status.libraryStatus = Box::PairingStatus::approved;
        status.reachable = true;
        status.pending = 12;
        status.pendingCommands = 3;
        status.access = BoxHTTP::Access{true, false, false};
        Store::MirrorState mirror;
        mirror.conversations = 1234;
        status.mirror = mirror;
        status.sendError = "送れません";
    };
    auto model = harness.make();
    model->setSystemAudio(true);
    harness.capture->onEvent(Recorder::Event::micSilent(true));
    harness.capture->onEvent(
        Recorder::Event::systemFailed("このコンピュータから出る音を取れません: だめ"));
    harness.main->pump();

    // A copy that is not const, because operator[] on a map may insert.
    auto state = model->problemState();
    EXPECT_EQ(state["recording"], "recording");
    EXPECT_EQ(state["mic"], "音が入らない");
    EXPECT_EQ(state["systemAudio"], "オン（取れない）");
    EXPECT_EQ(state["pairing"], "approved");
    EXPECT_EQ(state["reachable"], "届く");
    EXPECT_EQ(state["pendingChunks"], "12件");
    EXPECT_EQ(state["pendingCommands"], "3件");
    EXPECT_EQ(state["access"], "見る○・音声×・手を入れる×");
    EXPECT_EQ(state["mirrorConversations"], "1234件");
    // Off and not running are told apart: the setting "0" gives "オフ", while tailnet at "1" without
    // a running service gives "止まっています".
    EXPECT_EQ(state["p2p"], "オフ");
    EXPECT_EQ(state["tailnet"], "止まっています");
    EXPECT_EQ(state["sendError"], "送れません");
    // Absence is checked with count, since operator[] would add an empty entry and hide the
    // difference between missing and empty.
    EXPECT_EQ(state.count("recordError"), 0u);
    EXPECT_EQ(state.count("commandError"), 0u);
    EXPECT_EQ(state.count("startupError"), 0u);

    // The switch off wins over an old error; a refusal wins over silence.
    model->setSystemAudio(false);
    harness.capture->onEvent(
        Recorder::Event::systemFailed("このコンピュータから出る音を取れません: だめ"));
    harness.main->pump();
    EXPECT_EQ(model->problemState()["systemAudio"], "オフ");
}

TEST(RecorderModelDiagnosticsTests, ARefusedMicrophoneWinsOverSilence) {
    RecorderModelHarness harness;
    harness.mic = RecorderEnvironment::MicAuthorization::denied;
    auto model = harness.make();
    model->giveConsent();
    harness.main->pump();
    harness.capture->onEvent(Recorder::Event::micSilent(true));
    harness.main->pump();
    // Both flags are asserted first, so the last expectation really decides between two conditions
    // that hold together.
    ASSERT_TRUE(model->micDenied());
    ASSERT_TRUE(model->micSilent());
    EXPECT_EQ(model->problemState()["mic"], "使えない");
}

TEST(RecorderModelDiagnosticsTests, TheCommandsKeepEveryPathLiteral) {
    // Each path holds one character a shell or a JSON reader would otherwise take as syntax.
    const char* const names[] = {"Recorder Home", "say \"hi\"",  "cost $HOME",
                                 "it's",          "back\\slash", "all of ' \" $ \\ `x`"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        RecorderModelHarness harness;
        harness.senderError = "no library needed";
        // The root and the tool's folder both carry the awkward name, so the environment value and
        // the program path are each put to the test.
        harness.rootName = std::string("home ") + name;
        const fs::path toolFolder = harness.home / name;
        fs::create_directories(toolFolder);
        harness.aiTool = toolFolder / "quillmere";
        // The tool prints what it was given.
        std::ofstream(harness.aiTool) << "#!/bin/sh\nprintf '%s|' \"$QUILLMERE_HOME\" \"$@\"\n";
        // The command line starts the script directly, which needs the execute bit.
        fs::permissions(harness.aiTool, fs::perms::owner_all);
        auto model = harness.make();
        const std::string root = model->paths().root.string();
        const std::string tool = harness.aiTool.string();

        const auto commands = model->mcpCommands();
        ASSERT_EQ(commands.size(), 4u);
        EXPECT_EQ(commands[0].app, "Claude Code");
        EXPECT_EQ(commands[1].app, "Codex");
        EXPECT_EQ(commands[2].app, "Claude Desktop など");
        EXPECT_EQ(commands[3].app, "コマンド");

        // The command line runs the tool itself with the data root in its environment.
        EXPECT_EQ(shell("", commands[3].command), root + "|search|検索語|--json|");

        // The client registrations hand over the same words.
        const std::string printArgs = "printf '%s|' \"$@\"";
        // printf repeats its format for each argument, so every word ends in a bar. A root such as
        // "home Recorder Home" that lost its quotes would show up as extra bars.
        EXPECT_EQ(shell("claude() { " + printArgs + "; }", commands[0].command),
                  "mcp|add|quillmere|-e|QUILLMERE_HOME=" + root + "|--|" + tool + "|mcp|");
        EXPECT_EQ(shell("codex() { " + printArgs + "; }", commands[1].command),
                  "mcp|add|quillmere|--env|QUILLMERE_HOME=" + root + "|--|" + tool + "|mcp|");

        // The configuration member reads back as the same paths.
        const auto json = nlohmann::json::parse("{" + commands[2].command + "}");
        // The command is a single member without outer braces, meant to sit inside a larger
        // object, so the braces were added before parsing.
        EXPECT_EQ(json.at("quillmere").at("command"), tool);
        EXPECT_EQ(json.at("quillmere").at("args"), nlohmann::json::array({"mcp"}));
        EXPECT_EQ(json.at("quillmere").at("env").at("QUILLMERE_HOME"), root);
    }
}

TEST(RecorderModelDiagnosticsTests, APlainPathKeepsTheConfigurationLayout) {
    RecorderModelHarness harness;
    harness.senderError = "no library needed";
    harness.aiTool = "/opt/quillmere/Helpers/quillmere";
    auto model = harness.make();
    const std::string root = model->paths().root.string();
    // Compared as exact text, not parsed, so spacing and key order count too. The tool path has
    // nothing to escape and can be written out as it stands.
    EXPECT_EQ(quillmere::testing::item(model->mcpCommands(), 2).command,
              "\"quillmere\": { \"command\": \"/opt/quillmere/Helpers/quillmere\", \"args\": "
              "[\"mcp\"], \"env\": { \"QUILLMERE_HOME\": \"" +
                  root + "\" } }");
}

}  // namespace
}  // namespace quillmere
