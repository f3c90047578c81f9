#include "QuillmerePipeline/Engines/EngineInfo.hpp"

#include "QuillmereCore/Records/EngineNames.hpp"

namespace quillmere {

const EngineInfo& EngineInfo::apple() {
    // Its language data is one multilingual whisper.cpp model (ggml-small.bin, 466 MiB); American
    // English also works without it through PocketSphinx, so the engine counts as built in. The
    // figures are the small model's, which does the work once the data is in: whisper.cpp's
    // published memory for it (about 852 MB), and the speed of BM_SystemSpeechSmallDimensions
    // (1.3 times real time on 8 shared amd64 cores). That speed is optimistic: the benchmark's
    // random weights end a window after 2 to 5 tokens, where real speech takes about 27, so it
    // weighs mostly the encoder. The settings show it only until this computer has measured
    // its own runs, and say so.
    static const EngineInfo entry{
        "apple",
        "システムの音声認識",
        "このコンピュータの中で動きます。日本語などは言語データ（約 488MB）を一度ダウンロードして"
        "使い、英語（米国）はダウンロードなしでも使えます",
        true,
        {},
        0.9,
        1.3,
        488,
    };
    return entry;
}

const EngineInfo& EngineInfo::whisper() {
    // The speed is BM_WhisperTurboDimensions's, measured beside the system engine's above (1.2
    // times real time), and optimistic in the same way.
    static const EngineInfo entry{
        "whisper",
        "Whisper large-v3 turbo",
        "近いマイクやはっきりした音声に強い。離れた短い会話では幻聴が出やすいので、繰り返しや決まり"
        "文"
        "句は自動で片付けます",
        false,
        {
            {"large-v3-v20240930_626MB", "圧縮版（メモリ 8GB のコンピュータ向け）", 574, 0},
            {"large-v3-v20240930_turbo", "通常版（16GB 以上のコンピュータ向け・速い）", 1625, 16},
        },
        2.5,
        1.2,
        0,
    };
    return entry;
}

const std::vector<EngineInfo>& EngineInfo::all() {
    static const std::vector<EngineInfo> entries{apple(), whisper()};
    return entries;
}

std::optional<EngineInfo> EngineInfo::find(std::string_view id) {
    for (const auto& entry : all())
        if (entry.id == id)
            return entry;
    return std::nullopt;
}

std::string EngineInfo::shortName(std::string_view id) { return EngineNames::short_(id); }

std::optional<EngineInfo::Variant> EngineInfo::recommendedVariant(int memoryGB) const {
    const Variant* best = nullptr;
    for (const auto& variant : variants)
        if (variant.recommendedFromGB <= memoryGB &&
            (!best || variant.recommendedFromGB > best->recommendedFromGB))
            best = &variant;
    if (!best)
        return std::nullopt;
    return *best;
}

}  // namespace quillmere
