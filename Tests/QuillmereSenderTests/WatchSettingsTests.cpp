/*
 * Checks how watch settings turn into JSON text and back. Expected values are built with make and
 * compared with what decode returns, while json() is compared with literal text, so member order
 * and spacing count as much as the values. Text that cannot be read as settings gives the
 * defaults, whereas unknown kind names and unknown members are skipped.
 */
#include "QuillmereSender/WatchSettings.hpp"

#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

using namespace quillmere;
using Kind = WatchAlerts::Kind;

namespace {

// Compared character by character with json() and also fed to decode, so a change to a default,
// the member order or the spacing has to be made here too.
constexpr const char* defaultsJSON =
    R"({"enabled":["micSilent","cannotSend","notConsumed","systemSilent"],)"
    R"("notConsumedMinutes":60,"quietWhilePresenting":true})";

WatchSettings make(std::set<Kind> enabled, std::int64_t minutes, bool quiet) {
    WatchSettings s;
    s.enabled = std::move(enabled);
    s.notConsumedMinutes = minutes;
    s.quietWhilePresenting = quiet;
    return s;
}

}  // namespace

TEST(WatchAlertsKindTests, NamesOrderAndLabels) {
    const auto cases = allCases<Kind>();
    ASSERT_EQ(cases.size(), 4u);
    const char* names[] = {"micSilent", "cannotSend", "notConsumed", "systemSilent"};
    // The names array holds four entries, so the fatal size check above must come before this loop
    // uses the case index on it.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(toRaw(cases[i]), names[i]);
        EXPECT_EQ(id(cases[i]), names[i]);
        EXPECT_EQ(fromRaw<Kind>(names[i]), cases[i]);
    }
    EXPECT_FALSE(fromRaw<Kind>("MicSilent"));
    EXPECT_FALSE(fromRaw<Kind>(""));
    EXPECT_EQ(label(Kind::micSilent), "マイクの音が入らないとき（消音や別のマイクなど）");
    EXPECT_EQ(label(Kind::cannotSend),
              std::string("Quillmere に送れない状態が") + "10" + "分続いたとき");
    EXPECT_EQ(label(Kind::notConsumed), "送った録音が Quillmere に取り込まれないとき");
    EXPECT_EQ(label(Kind::systemSilent),
              "相手の声が入らないとき（「相手の声も録る」がオンのとき）");
    EXPECT_EQ(Json(Kind::notConsumed), "notConsumed");
    // Reading a single unknown kind throws, while decode drops the same name from a list and keeps
    // the rest, as the "loud" rows in DecodeTable show.
    EXPECT_THROW(Json("loud").get<Kind>(), Json::type_error);
}

TEST(WatchSettingsTests, DefaultsAndTheirText) {
    const WatchSettings defaults;
    EXPECT_EQ(defaults.enabled.size(), 4u);
    EXPECT_EQ(defaults.notConsumedMinutes, 60);
    EXPECT_TRUE(defaults.quietWhilePresenting);
    EXPECT_EQ(defaults.json(), defaultsJSON);
    EXPECT_EQ(WatchSettings::key, "recorder_notify");
}

TEST(WatchSettingsTests, DecodeTable) {
    const WatchSettings defaults;
    struct Case {
        std::optional<std::string> text;
        WatchSettings expected;
    };
    // An absent or null member keeps its default, but an empty list is a choice: null for enabled
    // gives all four kinds, [] gives none. Minutes are not clamped, so 0 and -5 come through. 90.0
    // counts as the whole number 90, while 1.5 and 18446744073709551615, which is above the signed
    // 64-bit maximum, count as the wrong type.
    const Case cases[] = {
        {std::nullopt, defaults},
        {"", defaults},
        {"[]", defaults},
        {"{}", defaults},
        {"null", defaults},
        {"\"text\"", defaults},
        {"{", defaults},
        {"\xff\xfe", defaults},
        {defaultsJSON, defaults},
        {R"({"enabled":[]})", make({}, 60, true)},
        {R"({"enabled":["nothing","other"]})", make({}, 60, true)},
        {R"({"enabled":["systemSilent","micSilent","loud","micSilent"]})",
         make({Kind::micSilent, Kind::systemSilent}, 60, true)},
        {R"({"enabled":null,"notConsumedMinutes":null})", defaults},
        {R"({"notConsumedMinutes":0})", make(WatchSettings::allKinds(), 0, true)},
        {R"({"notConsumedMinutes":-5,"quietWhilePresenting":false})",
         make(WatchSettings::allKinds(), -5, false)},
        {R"({"notConsumedMinutes":90.0})", make(WatchSettings::allKinds(), 90, true)},
        {R"({"quietWhilePresenting":false,"colour":"red"})",
         make(WatchSettings::allKinds(), 60, false)},
        // A member of the wrong type gives the complete defaults, never a partial value.
        {R"({"enabled":[],"notConsumedMinutes":"60"})", defaults},
        {R"({"enabled":[],"quietWhilePresenting":1})", defaults},
        {R"({"enabled":"micSilent","quietWhilePresenting":false})", defaults},
        {R"({"enabled":["micSilent",3],"quietWhilePresenting":false})", defaults},
        {R"({"notConsumedMinutes":1.5,"quietWhilePresenting":false})", defaults},
        {R"({"notConsumedMinutes":18446744073709551615,"quietWhilePresenting":false})", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(WatchSettings::decode(c.text), c.expected);
    }
}

TEST(WatchSettingsTests, KindsAreWrittenInTheirFixedOrder) {
    // The input is reversed, repeats one kind and has an unknown one; the text written back lists
    // the two known kinds once each, micSilent first.
    const auto s =
        WatchSettings::decode(R"({"enabled":["systemSilent","micSilent","loud","micSilent"]})");
    EXPECT_EQ(s.json(), R"({"enabled":["micSilent","systemSilent"],)"
                        R"("notConsumedMinutes":60,"quietWhilePresenting":true})");
}

TEST(WatchSettingsTests, EveryCombinationSurvivesItsOwnText) {
    const auto kinds = allCases<Kind>();
    std::unordered_set<WatchSettings> seen;
    // Each bit of the mask switches one kind, so mask 5 (binary 0101) enables the kinds at index 0
    // and 2. The largest minute value does not fit in 32 bits, which would expose a narrower type
    // on the way through the text.
    for (unsigned mask = 0; mask < 16; ++mask) {
        std::set<Kind> enabled;
        for (unsigned i = 0; i < 4; ++i)
            if (mask & (1u << i))
                enabled.insert(kinds[i]);
        for (std::int64_t minutes :
             {std::int64_t{-1}, std::int64_t{0}, std::int64_t{60}, std::int64_t{9'000'000'000}})
            for (bool quiet : {false, true}) {
                const auto s = make(enabled, minutes, quiet);
                SCOPED_TRACE(s.json());
                EXPECT_EQ(WatchSettings::decode(s.json()), s);
                // Insertion fails if equality treats this value as one already seen, so a field
                // left out of the comparison shows up here.
                EXPECT_TRUE(seen.insert(s).second);
            }
    }
    EXPECT_EQ(seen.size(), 16u * 4u * 2u);
}
