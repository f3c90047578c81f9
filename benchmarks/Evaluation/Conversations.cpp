/*
 * Builds test conversations by splicing stretches of speakers' recordings into one signal, and
 * notes where speech occurs as it goes. Voices are picked first, then each turn is copied in from
 * a per-speaker position and its energy is measured to cut the reference at long pauses. All
 * randomness comes from the caller's generator, so the number and order of draws decide what a
 * seed produces: adding or moving one changes everything after it. The remaining functions measure
 * speech power over those reference turns, write reference and result as RTTM, and parse
 * command-line settings.
 */
#include "Evaluation/Conversations.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "QuillmerePipeline/Engines/SpeechAudio.hpp"
#include "Support/SoundConditions.hpp"

namespace quillmere::evaluation {

namespace {

constexpr double rate = SpeechAudio::sampleRate;

}  // namespace

// The lock is held while files are read, so two threads asking for the same voice read it once.
// The returned reference outlives the lock because std::map never moves its elements and a filled
// entry is not changed again. An empty entry means "not read yet", so a voice without samples is
// read anew at each call.
const std::vector<float>& SoundCache::of(const Voice& v) {
    std::lock_guard lock(mutex_);
    auto& s = sounds_[v.id];
    if (s.empty())
        for (const auto& f : v.files) {
            const auto t = trimmedSound(f);
            s.insert(s.end(), t.begin(), t.end());
        }
    return s;
}

int Conversation::speakers() const {
    std::set<int> heard;
    for (const auto& t : turns)
        heard.insert(t.who);
    return static_cast<int>(heard.size());
}

double Conversation::duration() const { return static_cast<double>(samples.size()) / rate; }

// Needs at least one voice, and each voice needs at least one sample, since positions wrap modulo
// the sound's size.
Conversation converse(std::string name, const std::vector<const Voice*>& voices, double seconds,
                      SoundCache& cache, Random& random) {
    Conversation c;
    c.name = std::move(name);
    std::vector<std::size_t> cursor;
    std::vector<double> played(voices.size(), 0.0);
    for (const auto* v : voices) {
        c.voices.push_back(v->id + "/" + v->gender);
        // A random starting point, so that the same voice does not open every conversation with
        // the same words.
        cursor.push_back(random.below(cache.of(*v).size()));
    }
    c.samples.assign(static_cast<std::size_t>(0.5 * rate), 0.0f);
    int current = -1;
    // Checked only between turns, so the last one is never cut short: the result can run past
    // `seconds` by a pause and a turn, plus the closing silence.
    while (c.duration() < seconds) {
        int next = 0;
        if (voices.size() > 1) {
            // Draws among the other voices and steps over the current one, so nobody follows
            // themselves and the rest are equally likely. With three voices and current 1, a draw
            // of 0 stays 0 and a draw of 1 becomes 2.
            next = static_cast<int>(random.below(voices.size() - (current < 0 ? 0 : 1)));
            if (current >= 0 && next >= current)
                ++next;
        }
        if (current >= 0)
            c.samples.resize(
                c.samples.size() + static_cast<std::size_t>(random.uniform(0, 2) * rate), 0.0f);
        const auto& sound = cache.of(*voices[static_cast<std::size_t>(next)]);
        // A reference, so the position reached here is where this speaker's next turn begins.
        auto& at = cursor[static_cast<std::size_t>(next)];
        const auto length = static_cast<std::size_t>(random.uniform(1, 20) * rate);
        const std::size_t start = c.samples.size();
        // Counted in whole recordings: 30 s of turns from a 20 s recording add up to 1.5.
        played[static_cast<std::size_t>(next)] +=
            static_cast<double>(length) / static_cast<double>(sound.size());
        for (std::size_t i = 0; i < length; ++i) {
            c.samples.push_back(sound[at]);
            at = (at + 1) % sound.size();
        }
        // The turn's speech: the turn without the pauses of 0.3 s or more inside it (where the
        // reader breathes between sentences), as a transcriber's reference marks them.
        const std::size_t hop = 160, shortestPause = 30;
        std::vector<double> energy;
        // Windows of 160 samples, 10 ms at 16 kHz, so 30 of them make the 0.3 s pause. Samples
        // left over at the end fill no window and fall outside the reference.
        for (std::size_t i = start; i + hop <= c.samples.size(); i += hop) {
            double e = 0;
            for (std::size_t k = 0; k < hop; ++k)
                e += static_cast<double>(c.samples[i + k]) * c.samples[i + k];
            energy.push_back(e / hop);
        }
        auto sorted = energy;
        std::sort(sorted.begin(), sorted.end());
        // Quiet is 40 dB below the turn's 95th-percentile window, which follows the speaker's
        // level without letting a few loud clicks set it. The lower bound makes digital silence
        // count as quiet even in a turn that is silent throughout, where a floor of 0 would mark
        // it all as speech.
        const double floor =
            sorted.empty() ? 0 : std::max(sorted[sorted.size() * 95 / 100] * 1e-4, 1e-9);
        // `from` is the first window of the stretch being built, `quiet` the length of the run of
        // quiet windows just before the current one.
        std::size_t from = 0, quiet = 0;
        // `end` is exclusive. An empty stretch is dropped, which happens when a turn opens with a
        // long pause or holds no speech.
        auto emit = [&](std::size_t end) {
            if (end > from)
                c.turns.push_back({static_cast<double>(start + from * hop) / rate,
                                   static_cast<double>(start + end * hop) / rate, next});
        };
        for (std::size_t f = 0; f < energy.size(); ++f) {
            if (energy[f] < floor) {
                ++quiet;
                continue;
            }
            // With speech in windows 0 to 99 and again from 140, `quiet` is 40 here: the stretch 0
            // to 100 is written and a new one starts at 140. A gap of 20 windows leaves `from`
            // alone and stays inside the stretch.
            if (quiet >= shortestPause)
                emit(f - quiet);
            if (quiet >= shortestPause || f == 0)
                from = f;
            quiet = 0;
        }
        // Quiet at the very end is taken off however short it is, unlike quiet between words.
        emit(energy.size() - quiet);
        current = next;
    }
    c.samples.resize(c.samples.size() + static_cast<std::size_t>(rate), 0.0f);
    for (double p : played)
        c.replays = std::max(c.replays, p);
    return c;
}

// Draws without replacement, so no voice comes twice; a pool smaller than `k` is returned whole,
// in random order.
std::vector<const Voice*> choose(const std::vector<const Voice*>& pool, std::size_t k,
                                 Random& random, Genders genders) {
    // When neither gender has `k` voices, this falls through to the plain draw below, which may
    // then mix them.
    if (genders == Genders::same && k >= 2) {
        // One gender, drawn by how many voices of each the pool holds, as long as it has k.
        std::vector<const Voice*> women, men;
        for (const auto* v : pool)
            (v->gender == 'F' ? women : men).push_back(v);
        const bool enoughWomen = women.size() >= k, enoughMen = men.size() >= k;
        if (enoughWomen || enoughMen) {
            // The generator is used only when both genders are possible. With 30 women and 10 men,
            // women are picked three times in four.
            const bool pickWomen =
                enoughWomen &&
                (!enoughMen || random.below(women.size() + men.size()) < women.size());
            // Passing `any` keeps the call from splitting by gender again.
            return choose(pickWomen ? women : men, k, random, Genders::any);
        }
    }
    // For `mixed`, a draw of one gender is thrown away and repeated. The limit on attempts ends
    // the loop for a pool that holds one gender only, and the last draw is returned as it is.
    for (int attempt = 0;; ++attempt) {
        std::vector<const Voice*> left = pool, chosen;
        for (std::size_t i = 0; i < k && !left.empty(); ++i) {
            const auto at = random.below(left.size());
            chosen.push_back(left[at]);
            left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
        }
        std::set<char> seen;
        for (const auto* v : chosen)
            seen.insert(v->gender);
        if (genders != Genders::mixed || k < 2 || seen.size() > 1 || attempt > 20)
            return chosen;
    }
}

// Takes the samples apart from the conversation, so another signal on the same timeline can be
// measured over the same turns. Turns past its end are cut off there.
double speechPower(const Conversation& c, const std::vector<float>& samples) {
    double power = 0, count = 0;
    for (const auto& t : c.turns)
        for (auto i = static_cast<std::size_t>(t.start * rate);
             i < static_cast<std::size_t>(t.end * rate) && i < samples.size(); ++i) {
            power += static_cast<double>(samples[i]) * samples[i];
            count += 1;
        }
    // Without any speech samples the result is 0 rather than a division by zero.
    return power / std::max(count, 1.0);
}

void writeWav(const std::vector<float>& samples, const std::filesystem::path& path) {
    testing::writeSpeechWav(path, samples);
}

// RTTM wants start and length, not start and end: a turn from 12.5 to 15 is written as "12.5 2.5".
void writeTruth(const Conversation& c, const std::filesystem::path& dir) {
    std::ofstream out(dir / (c.name + ".rttm"));
    for (const auto& t : c.turns)
        out << "SPEAKER " << c.name << " 1 " << t.start << " " << (t.end - t.start) << " <NA> <NA> "
            << c.voices[static_cast<std::size_t>(t.who)] << " <NA> <NA>\n";
}

// Uses the conversation's name, as the reference does, so the two files can be paired. The speaker
// labels are the diarizer's own and differ from the reference's voice names.
void writeHypothesis(const Conversation& c, const DiarizationEngine::Result& result,
                     const std::filesystem::path& file) {
    std::ofstream out(file);
    for (const auto& segment : result.segments)
        out << "SPEAKER " << c.name << " 1 " << segment.start << " "
            << (segment.end - segment.start) << " <NA> <NA> " << segment.speaker << " <NA> <NA>\n";
}

// "a,,b," gives a and b; spaces around items are kept.
std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

std::string optionValue(int& at, int argc, char** argv) {
    if (at + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[at]);
        std::exit(2);
    }
    // Leaves `at` on the value, so a caller's loop increment moves on to the next option.
    return argv[++at];
}

// Values are parsed as doubles and cut to whole numbers for integer options. For `band`, values
// below 1 clear the choice and the others are shifted down by one: 2 gives the enumerator with
// value 1.
bool setDiarizerOption(ClassicDiarizer::Options& d, const std::string& setting) {
    const auto equals = setting.find('=');
    const std::string name = setting.substr(0, equals);
    // A setting without "=" counts as 0. Text that is no number makes std::stod throw, even for an
    // unknown name, because this runs before the name is looked at.
    const double v = equals == std::string::npos ? 0 : std::stod(setting.substr(equals + 1));
    if (name == "sameVoiceRatio")
        d.sameVoiceRatio = v;
    else if (name == "band")  // 0 judged, 1 wide, 2 narrow, 3 line
        d.band = v < 1 ? std::nullopt
                       : std::optional(static_cast<CepstralBand>(static_cast<int>(v) - 1));
    else if (name == "relevance")
        d.relevance = v;
    else if (name == "clusteredWindows")
        d.clusteredWindows = static_cast<std::size_t>(v);
    else if (name == "mergeThreshold")
        d.mergeThreshold = v;
    else if (name == "speechAggressiveness")
        d.speechAggressiveness = static_cast<int>(v);
    else if (name == "pieceSeconds")
        d.pieceSeconds = v;
    else if (name == "windowSeconds")
        d.windowSeconds = v;
    else if (name == "bridgeSeconds")
        d.bridgeSeconds = v;
    else if (name == "shortSpeechAllowance")
        d.shortSpeechAllowance = v;
    else if (name == "referenceSeconds")
        d.referenceSeconds = v;
    else if (name == "novelDistance")
        d.novelDistance = v;
    else if (name == "pitchWeight")
        d.pitchWeight = v;
    else if (name == "extendSeconds")
        d.extendSeconds = v;
    else if (name == "soundDecibels")
        d.soundDecibels = v;
    else if (name == "joinSeconds")
        d.joinSeconds = v;
    else if (name == "fillSeconds")
        d.fillSeconds = v;
    else if (name == "quietDecibels")
        d.quietDecibels = v;
    else if (name == "noisyVoiceRatio")
        d.noisyVoiceRatio = v;
    else if (name == "cleanDecibels")
        d.cleanDecibels = v;
    else if (name == "noisyDecibels")
        d.noisyDecibels = v;
    else if (name == "quietDecibels")
        d.quietDecibels = v;
    else if (name == "heardVoiceRatio")
        d.heardVoiceRatio = v;
    else if (name == "printedTurnSeconds")
        d.printedTurnSeconds = v;
    else if (name == "printedTurnGapSeconds")
        d.printedTurnGapSeconds = v;
    else if (name == "differentPrintCosine")
        d.differentPrintCosine = v;
    else if (name == "differentPrintShare")
        d.differentPrintShare = v;
    else if (name == "steadyPauseDecibels")
        d.steadyPauseDecibels = v;
    else if (name == "shortestSpeakerSeconds")
        d.shortestSpeakerSeconds = v;
    else {
        std::fprintf(stderr, "unknown diarizer option %s\n", name.c_str());
        return false;
    }
    return true;
}

}  // namespace quillmere::evaluation
