/*
 * Checks the JSON writer in its compact and box styles, and the reader functions that fetch one
 * typed value by key. Values that cannot be written and reads that fail both end in JSONError, and
 * for reads the exact description is compared. Box text is also parsed again to show that it gives
 * back the same value.
 */
#include "QuillmereTransfer/Basics/JSONCoding.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(JSONCodingTests, CompactAndBoxStylesSortKeysAndEscapeSlashes) {
    // Date(0.9) is written as second 0: the fraction is cut off, not rounded up to 1.
    const Json value = {{"b", "a/b"}, {"a", 1}, {"c", json::date(Date(0.9))}};
    EXPECT_EQ(JSONEncoder::compact().encode(value),
              R"({"a":1,"b":"a\/b","c":"1970-01-01T00:00:00Z"})");
    const std::string box = JSONEncoder::box().encode(value);
    EXPECT_NE(box.find('\n'), std::string::npos);
    EXPECT_LT(box.find("\"a\""), box.find("\"b\""));
    EXPECT_EQ(JSONDecoder::parse(box), value);
}

TEST(JSONCodingTests, ValuesWithoutJSONTextFail) {
    // JSON has no notation for infinity or NaN, and the last text breaks off after the first byte
    // of a two-byte UTF-8 sequence. Both styles must refuse rather than write something else.
    const Json cases[] = {
        Json{{"x", std::numeric_limits<double>::infinity()}},
        Json::array({std::numeric_limits<double>::quiet_NaN()}),
        Json{{"x", std::string("bad \xC3")}},
    };
    for (const auto& value : cases) {
        EXPECT_THROW((void)JSONEncoder::compact().encode(value), JSONError);
        EXPECT_THROW((void)JSONEncoder::box().encode(value), JSONError);
    }
}

TEST(JSONCodingTests, ReadersNameTheKeyThatFails) {
    const Json j = JSONDecoder::parse(std::string_view(
        R"({"s":"t","n":3,"f":3.0,"h":3.5,"b":true,"d":"2026-12-15T03:31:05Z","z":null})"));
    EXPECT_EQ(JSONDecoder::string(j, "s"), "t");
    EXPECT_EQ(JSONDecoder::int64(j, "n"), 3);
    // 3.0 is accepted as an integer because it has no fraction; 3.5 is refused below as a wrong
    // type.
    EXPECT_EQ(JSONDecoder::int64(j, "f"), 3);
    EXPECT_EQ(JSONDecoder::number(j, "h"), 3.5);
    EXPECT_TRUE(JSONDecoder::boolean(j, "b"));
    EXPECT_EQ(JSONDecoder::date(j, "d").iso8601(), "2026-12-15T03:31:05Z");
    // The optional readers treat a null value and a missing key alike.
    EXPECT_EQ(JSONDecoder::optionalString(j, "z"), std::nullopt);
    EXPECT_EQ(JSONDecoder::optionalDate(j, "missing"), std::nullopt);

    struct Case {
        std::function<void()> read;
        std::string description;
    };
    // The messages keep four faults apart: key missing, wrong type, right type but unusable value
    // (the text "t" as a date), and a container that is not an object.
    const Case cases[] = {
        {[&] { JSONDecoder::string(j, "missing"); },
         "JSON が読めません（\"missing\" がありません）"},
        {[&] { JSONDecoder::string(j, "n"); }, "JSON が読めません（\"n\" の型が違います）"},
        {[&] { JSONDecoder::int64(j, "h"); }, "JSON が読めません（\"h\" の型が違います）"},
        {[&] { JSONDecoder::boolean(j, "s"); }, "JSON が読めません（\"s\" の型が違います）"},
        {[&] { JSONDecoder::date(j, "s"); }, "JSON が読めません（\"s\" の値 \"t\" は使えません）"},
        {[&] { JSONDecoder::string(Json::array(), "s"); },
         "JSON が読めません（オブジェクトではありません）"},
        {[&] { JSONDecoder::parse(std::string_view("{")); }, "JSON として読めません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        try {
            c.read();
            ADD_FAILURE() << "read";
        } catch (const JSONError& e) {
            EXPECT_EQ(e.description(), c.description);
        }
    }
}

}  // namespace
}  // namespace quillmere
