/*
 * Checks what the carrier program does with its command line, its state folder and its standard
 * input, judged by exit status, JSON event lines and the files left behind. Runs that should fail
 * go through failure, which waits for the process to end and takes its error line apart. Runs that
 * should work use the fixture's serve and dial, which return once the carrier is ready. State
 * folders lie under the test's own temp folder, so a test can prepare one beforehand or look into
 * it afterwards.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DirectFixture.hpp"
#include "QuillmereCarrier/HostPort.hpp"

namespace quillmere::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

class DirectCommandLineTest : public DirectTest {
protected:
    /// Runs the carrier to its end with the words after the program name; gives its status and
    /// its one error message (or the whole output when it is not one error line).
    std::pair<int, std::string> failure(const std::vector<std::string>& words) {
        const auto run = runToEnd(directProgram(), words, environment());
        // Empty text would make parse throw. The word null parses to something that is no object,
        // so a silent run ends in the raw return below.
        const auto lines = Json::parse(run.out.empty() ? "null" : run.out);
        // The first line break must be the last character, which means one line. For empty output
        // both sides wrap to the same largest value, and is_object is what turns it away.
        if (run.out.find('\n') != run.out.size() - 1 || !lines.is_object() ||
            lines.value("event", "") != "error")
            return {run.status, run.out};
        // Just event and message; an extra field in the error line fails the test.
        EXPECT_EQ(lines.size(), 2u) << run.out;
        return {run.status, lines.value("message", "")};
    }
    std::string dir() const { return (temp / "state").string(); }
};

TEST_F(DirectCommandLineTest, RefusesCommandLinesItCannotRunWithOneErrorLine) {
    // Has the form of a node code, 64 lower-case hex digits, so rows using it unchanged fail for
    // another reason.
    const std::string node(64, 'a');
    struct Case {
        std::vector<std::string> words;
        std::string message;
        bool prefix = false;  // the message begins with `message` (the rest is the cause)
    };
    // Each row breaks one thing. "AB" plus node.substr(2) is still 64 characters long, so only the
    // capitals are wrong, while node.substr(1) is one short at 63. The last row has a good node
    // but a listen address without a port.
    const Case cases[] = {
        {{}, "使い方: qm-direct serve|dial …"},
        {{"serve"}, "--dir が要ります"},
        {{"serve", "--dir"}, "--dir が要ります"},
        {{"serve", "--dir=" + dir()}, "--dir が要ります"},
        {{"relay", "--dir", dir()}, "知らない役です: relay"},
        {{"dial", "--dir", dir()}, "--node が要ります"},
        {{"dial", "--dir", dir(), "--node"}, "--node が要ります"},
        {{"dial", "--dir", dir(), "--node", "AB" + node.substr(2)}, "node が読めません: ", true},
        {{"dial", "--dir", dir(), "--node", node.substr(1)}, "node が読めません: ", true},
        {{"dial", "--dir", dir(), "--node", node, "--listen", "127.0.0.1"},
         "手元で待ち受けられません: ",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const auto [status, message] = failure(c.words);
        EXPECT_EQ(status, 1);
        // A prefix row also needs text after the prefix, so a message that leaves out the cause
        // fails.
        if (c.prefix)
            EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size())
                << message;
        else
            EXPECT_EQ(message, c.message);
    }
}

TEST_F(DirectCommandLineTest, TheFirstOfTwoStateFoldersIsUsed) {
    const auto first = temp / "first";
    const auto second = temp / "second";
    // The unknown role makes the run end by itself, yet the key file has been written by then,
    // which shows the folder that was chosen.
    failure({"relay", "--dir", first.string(), "--dir", second.string()});
    EXPECT_TRUE(fs::exists(first / "secret.key"));
    EXPECT_FALSE(fs::exists(second));
}

TEST_F(DirectCommandLineTest, AnUnreadableKeyFileEndsTheRunAndKeepsTheIdentityFile) {
    // A folder in the place of the key file cannot be read as a file by any user, whereas
    // permission bits would not stop root.
    fs::create_directories(temp / "state" / "secret.key");
    const auto [status, message] = failure({"serve", "--dir", dir()});
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(message.empty());
    // The carrier must not clear the obstacle away and make a new key, as that would change the
    // node code.
    EXPECT_TRUE(fs::is_directory(temp / "state" / "secret.key"));
}

TEST_F(DirectCommandLineTest, ClosingStandardInputEndsTheCarrierWithStatusZero) {
    std::string node;
    // Port 1 is only the forward target. No request is sent, so nothing has to listen there.
    auto server = serve("library", 1, node);
    std::string listen;
    auto carrier = dial("recorder", node, listen);
    carrier->closeInput();
    server->closeInput();
    EXPECT_EQ(carrier->wait(), 0);
    EXPECT_EQ(server->wait(), 0);
    // The ready event is the only one: an end by closed input is not reported as an error.
    EXPECT_EQ(carrier->events().size(), 1u);
}

TEST_F(DirectCommandLineTest, DialIsReadyWithTheChosenPortAndItsOwnNode) {
    // Nobody serves this node: the carrier is ready all the same, and a local connection is
    // closed once the node cannot be found.
    extraEnvironment["QUILLMERE_DIRECT_DISCOVERY"] = "off";
    const std::string target = NodeKey::generate().nodeCode();
    std::string listen;
    auto carrier = dial("recorder", target, listen);
    const auto ready = carrier->events().at(0);
    EXPECT_EQ(ready.size(), 3u);
    const auto port = HostPort::split(listen)->number();
    ASSERT_TRUE(port);
    // The dialler was given port 0, so it has to report the port it really got.
    EXPECT_NE(*port, 0);
    EXPECT_EQ(ready["node"], loadNodeKey(temp / "recorder").nodeCode());
    EXPECT_NE(ready["node"], target);
    EXPECT_EQ(halfClosedExchange(listen, "GET / HTTP/1.0\r\n\r\n"), "");
    // Failing to find the node ends that one connection, not the carrier.
    EXPECT_TRUE(carrier->running());
}

}  // namespace
}  // namespace quillmere::testing
