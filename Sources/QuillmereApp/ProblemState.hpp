#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

/// The application's state that a problem report carries, gathered by the model.
struct ProblemStateInputs {
    std::vector<std::string> engines;
    std::optional<std::string> whisperVariant;  // the installed one
    bool summariesAvailable = false;            // the on-device language model answers
    bool isProcessing = false;
    std::int64_t unfinishedCount = 0;
    bool receiveEnabled = false;
    std::string serverState;
    std::int64_t deviceCount = 0;
    std::optional<LocalRecording::State> recording;  // absent without local recording
    std::string watchFolder;
    int memoryGB = 0;
    std::string chip;
    std::optional<std::string> startupError;

    /// Counts read from the library; absent as a whole without a library, and a count is absent
    /// when its query failed.
    struct Library {
        std::optional<std::int64_t> conversations;
        std::optional<std::int64_t> failedRecordings;
    };
    std::optional<Library> library;

    /// The counts of `store`: conversations outside the trash (an unfiltered listing of at most
    /// 100,000) and failed recordings among the 200 most recent.
    static Library read(Store& store);
};

/// The diagnostics of a problem report: ten fixed keys, "startupError" when one was recorded,
/// and "conversations" and "failedRecordings" with a library.
std::map<std::string, std::string> problemState(const ProblemStateInputs& inputs);

}  // namespace quillmere
