/*
 * Converts the settings record to and from key-value texts and applies its AI limits to searches
 * and conversations. `decoded` starts from the defaults and overwrites the fields whose texts it
 * accepts; `encoded` writes the same keys back, so a new setting has to be added to both.
 * `aiScope` and `isInAIScope` express the same age and source limits, one as a search filter and
 * the other as a test of a single conversation, and must stay in step. The hash is built on
 * `encoded`, so a field left out there would not affect it.
 */
#include "QuillmereCore/Store/AppSettings.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereCore/Text/Numbers.hpp"

namespace quillmere {
namespace {

constexpr double secondsPerDay = 86400;

// One element that is not a string rejects the whole list. An empty array is a valid result,
// distinct from the absent one, so a stored [] replaces the default engines with none.
std::optional<std::vector<std::string>> decodeList(const std::string& text) {
    auto value = json::parse(text);
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *value) {
        if (!item.is_string())
            return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string encodeList(const std::vector<std::string>& list) { return json::compact(Json(list)); }

// `decoded` compares with exactly "1", so the text for true must match it.
std::string encodeBool(bool b) { return b ? "1" : "0"; }

}  // namespace

AppSettings AppSettings::decoded(const std::map<std::string, std::string>& values) {
    AppSettings s;
    // Returns a pointer into `values`, or null for a missing key; the helpers below copy or parse
    // the text before `decoded` returns.
    auto value = [&](const char* key) -> const std::string* {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    };
    auto text = [&](const char* key, std::string& field) {
        if (auto v = value(key))
            field = *v;
    };
    // Text other than "1" counts as false, also for fields whose default is true; only a missing
    // key keeps the default.
    auto boolean = [&](const char* key, bool& field) {
        if (auto v = value(key))
            field = *v == "1";
    };
    // Checks only that the text parses, not the range of the number, so zero and negative values
    // are kept.
    auto integer = [&](const char* key, std::int64_t& field) {
        if (auto v = value(key))
            if (auto n = numbers::parseInt64(*v))
                field = *n;
    };
    auto list = [&](const char* key, std::vector<std::string>& field) {
        if (auto v = value(key))
            if (auto l = decodeList(*v))
                field = std::move(*l);
    };

    // An empty locale keeps the default, unlike the fields read through `text`, where an empty
    // text is a value of its own.
    if (auto v = value("locale"); v && !v->empty())
        s.locale = *v;
    if (auto v = value("retention"))
        if (auto r = fromRaw<Retention>(*v))
            s.retention = *r;
    integer("expire_days", s.expireDays);
    boolean("keep_original", s.keepOriginal);
    text("watch_folder", s.watchFolder);
    boolean("auto_voice_memos", s.autoVoiceMemos);
    boolean("auto_summary", s.autoSummary);
    list("engines", s.engines);
    text("whisper_variant", s.whisperVariant);
    boolean("speakers_enabled", s.speakersEnabled);
    boolean("receive_enabled", s.receiveEnabled);
    // A port outside 1024 to 65535 is ignored: a stored 80 leaves the default 8124 in place.
    if (auto v = value("server_port"))
        if (auto n = numbers::parseInt64(*v); n && *n >= 1024 && *n <= 65535)
            s.serverPort = *n;
    boolean("tailnet_enabled", s.tailnetEnabled);
    text("tailnet_control", s.tailnetControl);
    boolean("p2p_enabled", s.p2pEnabled);
    boolean("ai_enabled", s.aiEnabled);
    integer("ai_scope_days", s.aiScopeDays);
    list("ai_sources", s.aiSources);
    return s;
}

// The order is fixed because the hash joins the values without their keys.
std::vector<std::pair<std::string, std::string>> AppSettings::encoded() const {
    return {
        {"locale", locale},
        {"retention", std::string(toRaw(retention))},
        {"expire_days", std::to_string(expireDays)},
        {"keep_original", encodeBool(keepOriginal)},
        {"watch_folder", watchFolder},
        {"auto_voice_memos", encodeBool(autoVoiceMemos)},
        {"auto_summary", encodeBool(autoSummary)},
        {"engines", encodeList(engines)},
        {"whisper_variant", whisperVariant},
        {"speakers_enabled", encodeBool(speakersEnabled)},
        {"receive_enabled", encodeBool(receiveEnabled)},
        {"server_port", std::to_string(serverPort)},
        {"tailnet_enabled", encodeBool(tailnetEnabled)},
        {"tailnet_control", tailnetControl},
        {"p2p_enabled", encodeBool(p2pEnabled)},
        {"ai_enabled", encodeBool(aiEnabled)},
        {"ai_scope_days", std::to_string(aiScopeDays)},
        {"ai_sources", encodeList(aiSources)},
    };
}

SearchFilter AppSettings::aiScope(SearchFilter filter, Date now) const {
    // Zero or fewer days means no age limit. With 30 days the cutoff lies 2,592,000 seconds before
    // `now`, and the later of it and the filter's own start wins, so a caller can narrow the range
    // but not widen it.
    if (aiScopeDays > 0) {
        Date cutoff = now.adding(-static_cast<double>(aiScopeDays) * secondsPerDay);
        filter.from = filter.from ? std::max(*filter.from, cutoff) : cutoff;
    }
    // An empty list of allowed sources means no limit by source, so the filter's own choice is
    // left alone.
    if (!aiSources.empty()) {
        std::set<std::string> allowed(aiSources.begin(), aiSources.end());
        if (filter.sources.empty()) {
            filter.sources = std::move(allowed);
        } else {
            std::set<std::string> both;
            // `set_intersection` needs both ranges sorted, which the sets provide. A filter for a
            // and b with b and c allowed leaves only b.
            std::set_intersection(filter.sources.begin(), filter.sources.end(), allowed.begin(),
                                  allowed.end(), std::inserter(both, both.end()));
            filter.sources = std::move(both);
        }
        // No allowed source left: an empty set would read as "any source", so the filter says
        // outright that it lets nothing through.
        if (filter.sources.empty())
            filter.matchesNothing = true;
    }
    return filter;
}

bool AppSettings::isInAIScope(const Conversation& conversation, Date now) const {
    if (!aiEnabled)
        return false;
    // The comparison is strict, so a conversation that started exactly at the cutoff is still
    // inside, and only its start counts, not its end.
    if (aiScopeDays > 0 &&
        conversation.startedAt < now.adding(-static_cast<double>(aiScopeDays) * secondsPerDay))
        return false;
    if (!aiSources.empty() &&
        std::find(aiSources.begin(), aiSources.end(), conversation.source) == aiSources.end())
        return false;
    return true;
}

}  // namespace quillmere

std::size_t std::hash<quillmere::AppSettings>::operator()(
    const quillmere::AppSettings& settings) const noexcept {
    // The stored texts are a function of the fields, so equal records give equal texts.
    std::string all;
    // The zero character marks where each value ends; without it, neighbouring values "ab" and "c"
    // would give the same text as "a" and "bc".
    for (const auto& [key, value] : settings.encoded())
        all += value + '\0';
    return std::hash<std::string>{}(all);
}
