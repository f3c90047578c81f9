#pragma once

// The voice-print evaluation over the shared voices, with the real matcher and rules: a person
// named once (from at least 20 s) against their later voices (at least 30 s) and everybody
// else's, and every voice named against every person.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "VoiceSet.hpp"

namespace quillmere::voices {

/// The print of one voice's sound as heard (16 kHz); empty when none can be made.
using PrintOf = std::function<std::vector<float>(const std::vector<float>& sound)>;

struct EvaluationOptions {
    std::uint32_t seed = 63;
    int laterVoices = 4;  // per speaker and condition
    std::vector<Condition> conditions{Condition::clean, Condition::aac, Condition::pink20,
                                      Condition::pink10, Condition::narrow};
    std::filesystem::path scratch;
    bool verbose = true;
    /// Speakers left out of every table, as if they were not there.
    std::set<std::string> leaveOut;
};

struct EvaluationSummary {
    double suggestedForOwn = 0;      // named once: share of their later voices, all conditions
    double suggestedForOthers = 0;   // named once: share of other people's voices
    double rightWhenAllNamed = 0;    // all named: share of voices given the right person
};

/// Prints the tables to standard output and gives the summary.
EvaluationSummary evaluate(const std::filesystem::path& folder, const PrintOf& printOf,
                           const EvaluationOptions& options);

}  // namespace quillmere::voices
