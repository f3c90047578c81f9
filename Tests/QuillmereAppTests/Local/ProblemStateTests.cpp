/*
 * Checks the text map that problemState builds from its inputs: which keys it holds and how each
 * value is worded. Key sets are compared whole, so an unexpected key fails as surely as a lost
 * one. Library counts are read from a test library's store first, then passed in with the other
 * inputs.
 */
#include <set>

#include <gtest/gtest.h>

#include "QuillmereApp/ProblemState.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere {
namespace {

std::set<std::string> keysOf(const std::map<std::string, std::string>& state) {
    std::set<std::string> keys;
    for (const auto& [key, _] : state)
        keys.insert(key);
    return keys;
}

// Keys expected whatever the inputs. Tests copy this set before adding optional keys; a new fixed
// key belongs here and in both expected maps below.
const std::set<std::string> fixedKeys = {
    "engines", "whisper",        "appleIntelligence", "processing", "receive",
    "devices", "localRecording", "watchFolder",       "memoryGB",   "chip",
};

TEST(ProblemStateTests, WithoutALibraryOnlyTheFixedKeysArePresent) {
    ProblemStateInputs inputs;
    EXPECT_EQ(keysOf(problemState(inputs)), fixedKeys);

    inputs.startupError = "データベースを開けません";
    auto withError = fixedKeys;
    withError.insert("startupError");
    const auto state = problemState(inputs);
    EXPECT_EQ(keysOf(state), withError);
    EXPECT_EQ(state.at("startupError"), "データベースを開けません");
}

TEST(ProblemStateTests, EachEntryReadsTheModelsState) {
    ProblemStateInputs idle;
    ProblemStateInputs busy;
    busy.engines = {"whisper", "apple"};
    busy.whisperVariant = "large-v3-turbo";
    busy.summariesAvailable = true;
    busy.isProcessing = true;
    busy.unfinishedCount = 12;
    busy.receiveEnabled = true;
    busy.serverState = "待ち受け中（8124）";
    busy.deviceCount = 3;
    busy.recording = LocalRecording::State::paused;
    busy.watchFolder = "/home/taro/録音";
    busy.memoryGB = 16;
    busy.chip = "Example CPU";
    // Copied once busy is filled, so only the switch differs. serverState still says the server is
    // listening, and the オフ expected at the end shows that the switch wins.
    ProblemStateInputs receiveOff = busy;
    receiveOff.receiveEnabled = false;

    struct Case {
        const char* name;
        const ProblemStateInputs& inputs;
        std::map<std::string, std::string> expected;
    };
    // Whole maps are compared, so these rows also prove that startupError and the library counts
    // stay out when unset. The watch folder's path is reduced to あり.
    const Case cases[] = {
        {"idle",
         idle,
         {{"engines", ""},
          {"whisper", "なし"},
          {"appleIntelligence", "使えない"},
          {"processing", "待機中"},
          {"receive", "オフ"},
          {"devices", "0台"},
          {"localRecording", "なし"},
          {"watchFolder", "なし"},
          {"memoryGB", "0"},
          {"chip", ""}}},
        {"busy",
         busy,
         {{"engines", "whisper,apple"},
          {"whisper", "large-v3-turbo"},
          {"appleIntelligence", "使える"},
          {"processing", "処理中（残り12件）"},
          {"receive", "待ち受け中（8124）"},
          {"devices", "3台"},
          {"localRecording", "paused"},
          {"watchFolder", "あり"},
          {"memoryGB", "16"},
          {"chip", "Example CPU"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(problemState(c.inputs), c.expected);
    }
    EXPECT_EQ(problemState(receiveOff).at("receive"), "オフ");
}

TEST(ProblemStateTests, TheLibrarysCountsAreReadAndAFailedCountReadsZero) {
    testing::TestLibrary library;
    const auto kept = library.addRecording();
    const auto failed = library.addRecording();
    const auto trashed = library.addRecording();
    // Of three recordings one fails and one is trashed, which leaves 3 - 1 = 2 conversations and 1
    // failure. setError takes the recording's ID, trash the conversation's.
    library.store().setError(failed.recordingID, "音声を読めません");
    library.store().trash(trashed.conversationID, testing::TestLibrary::fixedNow);
    (void)kept;

    ProblemStateInputs inputs;
    inputs.library = ProblemStateInputs::read(library.store());
    auto state = problemState(inputs);
    EXPECT_EQ(state.at("conversations"), "2件");
    EXPECT_EQ(state.at("failedRecordings"), "1件");
    auto withLibrary = fixedKeys;
    withLibrary.insert({"conversations", "failedRecordings"});
    EXPECT_EQ(keysOf(state), withLibrary);

    // A Library with default counts still counts as present, so both keys stay and read 0件;
    // leaving inputs.library unset drops them.
    inputs.library = ProblemStateInputs::Library{};
    state = problemState(inputs);
    EXPECT_EQ(state.at("conversations"), "0件");
    EXPECT_EQ(state.at("failedRecordings"), "0件");
}

}  // namespace
}  // namespace quillmere
