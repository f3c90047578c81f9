#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

/// One entry of the fixed catalogue of transcription engines.
struct EngineInfo {
    /// One downloadable model of an engine.
    struct Variant {
        std::string id;             // as stored in the settings and with transcripts
        std::string label;          // display label
        int downloadMB = 0;         // download size in MB
        int recommendedFromGB = 0;  // smallest memory (GB) for which it is recommended
        bool operator==(const Variant&) const = default;
    };

    std::string id;        // engine id, as stored with transcripts and in the settings
    std::string name;      // display name
    std::string summary;   // one line shown in the settings
    bool builtIn = false;  // needs no download
    std::vector<Variant> variants;
    double memoryGB = 0;  // memory the engine needs while it runs
    /// Transcription speed as a multiple of real time that the settings estimate from until
    /// this computer has measured its own (eight hours of recording ÷ this = the time it
    /// takes). It comes from the engine benchmarks' random-weight models of the published
    /// dimensions, which decode far fewer tokens than real speech needs: an optimistic figure.
    double speedOnM1 = 0;
    /// Download size in MB of the engine's language data (none for an engine whose models are
    /// its variants), so that every screen takes its sizes from this catalogue.
    int languageDataMB = 0;

    bool operator==(const EngineInfo&) const = default;

    static const EngineInfo& apple();
    static const EngineInfo& whisper();
    /// Both entries, "apple" first.
    static const std::vector<EngineInfo>& all();
    /// The entry with exactly this id, or none.
    static std::optional<EngineInfo> find(std::string_view id);
    /// "システム" for "apple", "Whisper" for "whisper", anything else unchanged.
    static std::string shortName(std::string_view id);

    /// Among the variants recommended from at most `memoryGB`, the one recommended from the most
    /// memory (the first in list order on a tie); none when no variant qualifies.
    std::optional<Variant> recommendedVariant(int memoryGB) const;
};

}  // namespace quillmere
