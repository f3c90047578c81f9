// How well voice prints identify people, over the shared voices (LibriSpeech samples, CC BY
// 4.0), with the real matcher and its fixed rules:
//
//     build/default/benchmarks/VoicePrintEvaluation [diarizer|printer|engine]
//
// "diarizer" (the default) takes each voice's print as the pipeline does: the speaker stage's
// diarizer on a WAV file of the voice, the print of its longest speaker. "printer" measures the
// print of the whole voice directly; "engine" takes the diarization engine's own print, as the
// speaker stage did before the voice printer. The voices are heard clean, through the product's
// AAC, under pink noise at 20 and 10 dB and narrowed to 8 kHz; the seed is fixed.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "Evaluation.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmerePipeline/Speakers/ClassicDiarizer.hpp"
#include "QuillmerePipeline/Engines/ModelStore.hpp"
#include "QuillmerePipeline/Speakers/SpeakerDiarizer.hpp"
#include "QuillmerePipeline/Speakers/VoicePrinter.hpp"

using namespace quillmere;
using namespace quillmere::voices;

int main(int argc, char** argv) {
    const auto root = folder();
    if (!root) {
        std::printf("Skipped: the shared voices are not there (../shared/data/voices, or set "
                    "QUILLMERE_VOICES).\n");
        return 0;
    }
    const std::string mode = argc > 1 ? argv[1] : "diarizer";
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("quillmere-voiceprint-evaluation-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const AppPaths paths(scratch / "app");
    SpeakerDiarizer diarizer(paths);
    ClassicDiarizer engine;
    engine.prepare(ModelStore::base(paths));
    const VoicePrinter printer;
    int count = 0;
    auto longest = [](const std::vector<DiarizedSpeaker>& speakers) -> const DiarizedSpeaker* {
        const DiarizedSpeaker* best = nullptr;
        for (const auto& s : speakers)
            if (!best || s.speechSeconds() > best->speechSeconds())
                best = &s;
        return best;
    };
    PrintOf printOf = [&](const std::vector<float>& sound) -> std::vector<float> {
        if (mode == "printer")
            return printer.print(sound);
        const auto wav = scratch / ("voice-" + std::to_string(count++) + ".wav");
        writeWav(wav, sound);
        std::vector<float> print;
        if (mode == "engine") {
            const auto result = engine.process(wav, {});
            const auto speakers = SpeakerDiarizer::speakers(result);
            if (const auto* s = longest(speakers); s && s->embedding)
                print = *s->embedding;
        } else {
            const auto speakers = diarizer.diarize(wav);
            if (const auto* s = longest(speakers); s && s->embedding)
                print = *s->embedding;
        }
        std::filesystem::remove(wav);
        return print;
    };
    std::printf("Voice prints (%s), seed 63:\n", mode.c_str());
    EvaluationOptions options;
    options.scratch = scratch;
    const auto summary = evaluate(*root, printOf, options);
    std::printf("\nnamed once: %.1f%% of own later voices (want >= 85%%), %.1f%% of others' "
                "(want <= 3%%); all named: %.1f%% right (want >= 80%%)\n",
                summary.suggestedForOwn, summary.suggestedForOthers, summary.rightWhenAllNamed);
    std::filesystem::remove_all(scratch);
    return 0;
}
