/*
 * Turns the gathered application state into the text pairs of a problem report. `read` does the
 * library queries, each guarded on its own so that a failing one costs its count and not the
 * report; `problemState` only formats and never touches the store.
 */
#include "QuillmereApp/ProblemState.hpp"

namespace quillmere {

ProblemStateInputs::Library ProblemStateInputs::read(Store& store) {
    Library library;
    try {
        library.conversations =
            static_cast<std::int64_t>(store.conversations(SearchFilter{}, 100'000).size());
    } catch (...) {
    }
    try {
        std::int64_t failed = 0;
        for (const auto& recording : store.recentRecordings(200))
            failed += recording.isFailed() ? 1 : 0;
        // Assigned after the loop, so a query that throws leaves the count absent.
        library.failedRecordings = failed;
    } catch (...) {
    }
    return library;
}

std::map<std::string, std::string> problemState(const ProblemStateInputs& inputs) {
    std::string engines;
    // The comma goes in once something has been collected: "a" and "b" give "a,b", and no engines
    // give an empty string.
    for (const auto& engine : inputs.engines)
        engines += (engines.empty() ? "" : ",") + engine;
    // An empty variant name counts as none installed. The watch folder is reduced to present or
    // absent, which keeps its path out of the report.
    std::map<std::string, std::string> state = {
        {"engines", engines},
        {"whisper", inputs.whisperVariant && !inputs.whisperVariant->empty()
                        ? *inputs.whisperVariant
                        : "なし"},
        {"appleIntelligence", inputs.summariesAvailable ? "使える" : "使えない"},
        {"processing", inputs.isProcessing
                           ? "処理中（残り" + std::to_string(inputs.unfinishedCount) + "件）"
                           : "待機中"},
        {"receive", inputs.receiveEnabled ? inputs.serverState : "オフ"},
        {"devices", std::to_string(inputs.deviceCount) + "台"},
        {"localRecording",
         inputs.recording ? std::string(toRaw(*inputs.recording)) : std::string("なし")},
        {"watchFolder", inputs.watchFolder.empty() ? "なし" : "あり"},
        {"memoryGB", std::to_string(inputs.memoryGB)},
        {"chip", inputs.chip},
    };
    if (inputs.startupError)
        state["startupError"] = *inputs.startupError;
    if (inputs.library) {
        // A count that could not be read is written as 0, just like a real zero.
        state["conversations"] = std::to_string(inputs.library->conversations.value_or(0)) + "件";
        state["failedRecordings"] =
            std::to_string(inputs.library->failedRecordings.value_or(0)) + "件";
    }
    return state;
}

}  // namespace quillmere
