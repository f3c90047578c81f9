/*
 * Scores how well a given print function lets the matcher tell people apart. Recordings are split
 * into people with many and strangers with one; each person is enrolled from some of theirs, and
 * the remainder is joined into later voices. For every condition those voices are altered, printed
 * and matched, first against one person at a time, then against whole lists. Each condition's
 * counts become a table row and feed the totals behind the summary. One random generator serves
 * all the shuffles, so changing the order or number of draws changes every later voice.
 */
#include "Evaluation.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include "QuillmereCore/Speakers/SpeakerMatcher.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"

namespace quillmere::voices {

namespace {

constexpr int gap = 8000;  // 0.5 s between recordings joined into one voice

// `speech` counts seconds of recording only, without the silence put between parts, so it can be
// less than the length of `sound`.
struct Voice {
    std::string speaker;
    std::vector<float> sound;
    double speech = 0;
};

// Takes whole recordings from `next` on until `atLeast` seconds are reached, and leaves `next` at
// the first unused one. Asked for 20 s from recordings of 8 s, it takes three and gives 24 s. When
// the parts run out first, the voice is shorter than asked, or empty.
Voice joined(const std::string& speaker, const std::vector<const Recording*>& parts,
             std::size_t& next, double atLeast) {
    Voice v;
    v.speaker = speaker;
    while (next < parts.size() && v.speech < atLeast) {
        const auto sound = load(parts[next]->file);
        v.sound.insert(v.sound.end(), sound.begin(), sound.end());
        v.sound.resize(v.sound.size() + gap, 0.0f);
        v.speech += static_cast<double>(sound.size()) / 16000;
        ++next;
    }
    return v;
}

// The first four count trials against a single named person; the last three count voices put to a
// whole list of candidates.
struct Tally {
    int own = 0, ownSuggested = 0, others = 0, othersSuggested = 0;
    int right = 0, wrong = 0, none = 0;
};

double share(int part, int whole) { return whole > 0 ? 100.0 * part / whole : 0; }

}  // namespace

EvaluationSummary evaluate(const std::filesystem::path& folder, const PrintOf& printOf,
                           const EvaluationOptions& options) {
    std::mt19937 random(options.seed);
    std::map<std::string, std::vector<const Recording*>> many;
    // The lists below hold pointers into this vector, so it must not grow or be reordered while
    // they are in use.
    std::vector<Recording> recordings = manifest(folder);
    std::vector<const Recording*> strangersHeld, strangersTrained;
    for (const auto& r : recordings) {
        if (options.leaveOut.count(r.speaker))
            continue;
        if (r.many)
            many[r.speaker].push_back(&r);
        else
            (heldOut(r) ? strangersHeld : strangersTrained).push_back(&r);
    }

    // The people: enrolled from clean sound of at least 20 s; the rest of their recordings make
    // their later voices of at least 30 s each, drawn afresh for every voice.
    struct Person {
        std::string speaker;
        std::vector<float> print;
        std::vector<const Recording*> rest;
    };
    std::vector<Person> people;
    for (auto& [speaker, list] : many) {
        // A copy is shuffled, so the grouped list keeps its order.
        auto order = list;
        std::shuffle(order.begin(), order.end(), random);
        std::size_t next = 0;
        const Voice enrol = joined(speaker, order, next, SpeakerRules::minEnrollSeconds);
        Person p;
        p.speaker = speaker;
        // Without a mean the print stays empty: the person is left out of the candidates below,
        // yet their later voices are still scored.
        if (auto mean = VoicePrint::mean({printOf(enrol.sound)}))
            p.print = *mean;
        // Enrolment used up everything before `next`, so no later voice contains sound the person
        // was named from.
        p.rest.assign(order.begin() + static_cast<std::ptrdiff_t>(next), order.end());
        people.push_back(std::move(p));
    }
    // Strangers of one short recording each: named from it when all are named; as other
    // people's voices they are scored as if they had the 30 s the rules ask.
    auto strangerPrints = [&](const std::vector<const Recording*>& list) {
        std::vector<std::pair<std::string, std::vector<float>>> prints;
        for (const Recording* r : list) {
            auto print = printOf(load(r->file));
            if (auto mean = VoicePrint::mean({print}))
                prints.emplace_back(r->speaker, *mean);
        }
        return prints;
    };
    const auto heldPrints = strangerPrints(strangersHeld);
    const auto trainedPrints = strangerPrints(strangersTrained);

    // People go in first and held strangers after them, with IDs rising from 1. The slice of the
    // first `namedMany` entries further down relies on this order.
    std::vector<SpeakerMatcher::Candidate> everybody;
    std::map<std::int64_t, std::string> speakerOf;
    std::int64_t id = 1;
    for (const auto& p : people)
        if (!p.print.empty()) {
            everybody.push_back({id, p.print});
            speakerOf[id++] = p.speaker;
        }
    const std::size_t namedMany = everybody.size();
    for (const auto& [speaker, print] : heldPrints) {
        everybody.push_back({id, print});
        speakerOf[id++] = speaker;
    }
    const std::size_t namedHeld = everybody.size();

    std::printf("\n%zu people of many recordings named once from >= %.0f s (clean); %zu and %zu "
                "strangers of one recording (held back / seen in training)\n",
                namedMany, SpeakerRules::minEnrollSeconds, heldPrints.size(),
                trainedPrints.size());
    std::printf("%-11s | named once: own voices  others' (30 s+)  strangers held / trained | "
                "all %zu named: right  wrong  none | + %zu held strangers named: right wrong none\n",
                "heard", namedMany, namedHeld - namedMany);
    EvaluationSummary summary;
    Tally all;
    int strangerAll = 0, strangerHeldHits = 0, strangerTrainedHits = 0;
    for (Condition condition : options.conditions) {
        Tally t, t2;
        int heldHits = 0, trainedHits = 0, strangerCount = 0;
        std::vector<std::pair<std::string, std::vector<float>>> later;
        std::vector<double> laterSpeech;
        // Each condition starts from its own number, whatever the earlier ones used: with seed 63
        // and a condition of value 1, the voices get 63100, 63101 and so on.
        std::uint32_t seed = options.seed * 1000 + static_cast<std::uint32_t>(condition) * 100;
        for (const auto& p : people) {
            for (int k = 0; k < options.laterVoices; ++k) {
                // Every voice starts again from the full remainder, so two voices of one person
                // may share recordings.
                auto order = p.rest;
                std::shuffle(order.begin(), order.end(), random);
                std::size_t next = 0;
                const Voice v = joined(p.speaker, order, next, SpeakerRules::minIdentifySeconds);
                later.emplace_back(p.speaker,
                                   printOf(heard(v.sound, condition, seed++, options.scratch)));
                // Kept in step with `later`: the same index gives a voice's print and its seconds
                // of speech.
                laterSpeech.push_back(v.speech);
            }
        }
        for (std::size_t n = 0; n < namedMany; ++n) {
            // With a single candidate, a match can only mean that this person was suggested. Ten
            // people with prints and four later voices each give 400 trials, 40 own and 360
            // others'.
            const std::vector<SpeakerMatcher::Candidate> one{everybody[n]};
            const auto& who = speakerOf[everybody[n].personID];
            for (std::size_t v = 0; v < later.size(); ++v) {
                const bool own = later[v].first == who;
                const auto match = SpeakerMatcher::identify(later[v].second, laterSpeech[v], one);
                (own ? t.own : t.others) += 1;
                if (match)
                    (own ? t.ownSuggested : t.othersSuggested) += 1;
            }
            // Stranger prints are made once from unaltered sound and do not vary with the
            // condition, so one round of scoring is enough.
            if (condition == Condition::clean) {
                for (const auto& s : heldPrints) {
                    ++strangerCount;
                    heldHits += SpeakerMatcher::identify(s.second, 30, one).has_value();
                }
                for (const auto& s : trainedPrints)
                    trainedHits += SpeakerMatcher::identify(s.second, 30, one).has_value();
            }
        }
        const std::vector<SpeakerMatcher::Candidate> named(everybody.begin(),
                                                           everybody.begin() + static_cast<std::ptrdiff_t>(namedMany));
        for (std::size_t v = 0; v < later.size(); ++v) {
            // Both tallies see the same voices: `t` with only the people as candidates, `t2` with
            // the held strangers added, which gives more chances of a wrong name.
            for (auto* tally : {&t, &t2}) {
                const auto& candidates = tally == &t ? named : everybody;
                const auto match =
                    SpeakerMatcher::identify(later[v].second, laterSpeech[v], candidates);
                if (!match)
                    ++tally->none;
                else if (speakerOf[match->personID] == later[v].first)
                    ++tally->right;
                else
                    ++tally->wrong;
            }
        }
        // Stays empty outside the clean condition; the padded field in the row keeps the columns
        // aligned.
        char strangers[64] = "";
        if (condition == Condition::clean) {
            std::snprintf(strangers, sizeof strangers, "%5.1f%% / %5.1f%%",
                          share(heldHits, strangerCount),
                          share(trainedHits, static_cast<int>(namedMany * trainedPrints.size())));
            strangerAll += strangerCount;
            strangerHeldHits += heldHits;
            strangerTrainedHits += trainedHits;
        }
        // Each voice adds one to exactly one of the three counts in both tallies, so this total
        // serves `t2` as well.
        const int total = t.right + t.wrong + t.none;
        std::printf("%-11s | %5.1f%% of %4d  %5.1f%% of %5d  %-17s | %5.1f%% %5.1f%% %5.1f%% | "
                    "%5.1f%% %5.1f%% %5.1f%%\n",
                    name(condition), share(t.ownSuggested, t.own), t.own,
                    share(t.othersSuggested, t.others), t.others, strangers,
                    share(t.right, total), share(t.wrong, total), share(t.none, total),
                    share(t2.right, total), share(t2.wrong, total), share(t2.none, total));
        // Counts are summed rather than percentages averaged, so each trial weighs the same. `t2`
        // is only printed and does not enter the totals.
        all.own += t.own;
        all.ownSuggested += t.ownSuggested;
        all.others += t.others;
        all.othersSuggested += t.othersSuggested;
        all.right += t.right;
        all.wrong += t.wrong;
        all.none += t.none;
    }
    summary.suggestedForOwn = share(all.ownSuggested, all.own);
    // Held strangers count as other people's voices here; those seen in training are left out and
    // appear only in the clean row.
    summary.suggestedForOthers =
        share(all.othersSuggested + strangerHeldHits, all.others + strangerAll);
    summary.rightWhenAllNamed = share(all.right, all.right + all.wrong + all.none);
    std::printf("%-11s | %5.1f%% of %4d  %5.1f%% of %5d (with held strangers)    | %5.1f%%\n",
                "all", summary.suggestedForOwn, all.own, summary.suggestedForOthers,
                all.others + strangerAll, summary.rightWhenAllNamed);
    (void)strangerTrainedHits;
    return summary;
}

}  // namespace quillmere::voices
