/*
 * Pins down what the protocol puts on the wire: its constants, the normalised request, the
 * response bodies, the JSON of routes and status, and the file names it accepts. It works on plain
 * values, with no server or connection. Encoded text is compared exactly where key order, escapes
 * and left-out fields matter, and as parsed JSON where just the content counts. Reading is tested
 * to be more lenient than writing, since a peer may send keys or entries that this code does not
 * know.
 */
#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quillmere {
namespace {

// The values are spelled out again so that changing a constant also takes a deliberate change
// here. The envelope limit comes to 209,715,200.
TEST(BoxHTTPTests, ConstantsOfProtocolVersionOne) {
    EXPECT_EQ(BoxHTTP::version, "v1");
    EXPECT_EQ(BoxHTTP::defaultPort, 8124);
    EXPECT_EQ(BoxHTTP::bonjourType, "_quillmere._tcp");
    EXPECT_EQ(BoxHTTP::maxEnvelope, 200 * 1024 * 1024);
    EXPECT_EQ(BoxHTTP::clockSkew, 300.0);
    EXPECT_EQ(BoxHTTP::maxPendingRequests, 30);
}

// Names that differ only in case fall together once lowered, and the first value stays: of a, b
// and c only a is kept. The path keeps its query and its case.
TEST(BoxHTTPTests, RequestUpperCasesMethodAndLowerCasesHeaderNames) {
    const BoxHTTP::Request r("put", "/v1/upload/x?y=1",
                             {{"X-Quillmere-Time", "123"},
                              {"Content-Type", "a"},
                              {"content-type", "b"},
                              {"CONTENT-TYPE", "c"}},
                             bytesOf("body"));
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/v1/upload/x?y=1");
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"x-quillmere-time", "123"},
                                                             {"content-type", "a"}}));
    EXPECT_EQ(r.body, bytesOf("body"));
}

TEST(BoxHTTPTests, ResponsesCarryJSONOrRawBytes) {
    const auto ok = BoxHTTP::Response::json(200, BoxHTTP::Status{"approved", 2, std::nullopt, {}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.contentType, "application/json; charset=utf-8");
    // The absent oldest and the empty list leave no key behind, so two keys are all that is
    // expected.
    EXPECT_EQ(JSONDecoder::parse(ok.body), (Json{{"status", "approved"}, {"waiting", 2}}));

    // NaN has no form in JSON. The answer keeps its status and content type and goes out with an
    // empty body, so a failed encoding does not throw at the caller.
    const auto notEncodable =
        BoxHTTP::Response::json(500, Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_EQ(notEncodable.status, 500);
    EXPECT_EQ(notEncodable.contentType, "application/json; charset=utf-8");
    EXPECT_TRUE(notEncodable.body.empty());
    // The byte 0xff occurs nowhere in valid UTF-8, so this text cannot be encoded either and ends
    // the same way.
    const auto notUTF8 = BoxHTTP::Response::json(200, Json{{"x", std::string("\xff")}});
    EXPECT_TRUE(notUTF8.body.empty());

    // Raw bytes count as application/octet-stream unless the caller names a type.
    const BoxHTTP::Response raw(201, {});
    EXPECT_EQ(raw.contentType, "application/octet-stream");
    EXPECT_TRUE(raw.body.empty());
    const BoxHTTP::Response typed(200, bytesOf("x"), "audio/mp4");
    EXPECT_EQ(typed.contentType, "audio/mp4");
}

TEST(BoxHTTPTests, ErrorAndStatusBodies) {
    // Failures carry their text under "error" and successes their word under "status", so a client
    // can tell the two apart by the key as well as by the number.
    const std::pair<BoxHTTP::Response, std::pair<int, Json>> cases[] = {
        {BoxHTTP::Response::error(404, "見つかりません"), {404, Json{{"error", "見つかりません"}}}},
        {BoxHTTP::unreadableCard(), {400, Json{{"error", "名刺が読めません"}}}},
        {BoxHTTP::tooManyRequests(), {429, Json{{"error", "申し込みが多すぎます"}}}},
        {BoxHTTP::Response::statusBody(202, "accepted"), {202, Json{{"status", "accepted"}}}},
    };
    for (const auto& [response, expected] : cases) {
        SCOPED_TRACE(expected.second.dump());
        EXPECT_EQ(response.status, expected.first);
        EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
        EXPECT_EQ(JSONDecoder::parse(response.body), expected.second);
    }
}

TEST(BoxHTTPTests, RoutesWriteOnlyWhatIsPresent) {
    // Absent routes are left out and not written as null, so empty routes encode to an empty
    // object, and that reads back as equal.
    EXPECT_EQ(JSONEncoder::compact().encode(BoxHTTP::Routes{}), "{}");
    EXPECT_EQ(JSONDecoder::decode<BoxHTTP::Routes>(std::string_view("{}")), BoxHTTP::Routes{});
    EXPECT_EQ(JSONDecoder::decode<BoxHTTP::Routes>(std::string_view(R"({"tailnet":"h:1"})")),
              (BoxHTTP::Routes{"h:1", std::nullopt, std::nullopt}));
    // The fields are given in the order tailnet, tailnetControl, directNode, while the encoded
    // keys come out alphabetically and with slashes escaped. Reordering the fields would silently
    // change what this initialiser means.
    const BoxHTTP::Routes all{"quillmere-lib:8124", "https://hs.example", std::string(64, 'a')};
    EXPECT_EQ(JSONEncoder::compact().encode(all),
              R"({"directNode":")" + std::string(64, 'a') +
                  R"(","tailnet":"quillmere-lib:8124","tailnetControl":"https:\/\/hs.example"})");
    EXPECT_EQ(JSONDecoder::decode<BoxHTTP::Routes>(JSONEncoder::box().encode(all)), all);
    // Unequal values may in principle share a hash; the check is there to notice a hash that
    // ignores the fields.
    EXPECT_NE(std::hash<BoxHTTP::Routes>{}(all), std::hash<BoxHTTP::Routes>{}(BoxHTTP::Routes{}));
}

// status and waiting are required even where waiting is 0, while a missing oldest simply reads as
// nullopt.
TEST(BoxHTTPTests, StatusNeedsStatusAndWaiting) {
    EXPECT_THROW(JSONDecoder::decode<BoxHTTP::Status>(std::string_view(R"({"status":"none"})")),
                 JSONError);
    EXPECT_THROW(JSONDecoder::decode<BoxHTTP::Status>(std::string_view(R"({"waiting":1})")),
                 JSONError);
    EXPECT_EQ(JSONDecoder::decode<BoxHTTP::Status>(
                  std::string_view(R"({"status":"requested","waiting":0})")),
              (BoxHTTP::Status{"requested", 0, std::nullopt, {}}));
    const BoxHTTP::Status withOldest{"approved", 3, Date(1765770000), {}};
    EXPECT_EQ(JSONEncoder::compact().encode(withOldest),
              R"({"oldest":"2025-12-15T03:40:00Z","status":"approved","waiting":3})");
    EXPECT_EQ(JSONDecoder::decode<BoxHTTP::Status>(JSONEncoder::box().encode(withOldest)),
              withOldest);
}

TEST(BoxHTTPTests, StatusWritesFilesNotTakenOnlyWhenThereAreAny) {
    BoxHTTP::NotTaken refused{"a.qmenv", "会議.wav", BoxHTTP::NotTaken::Outcome::refused,
                              "対応していない形式です", Date(1765770000)};
    // Has no reason, so that key must be missing from its entry, whereas the refused file carries
    // one. The date is 60 seconds after the other, which gives 03:41 against 03:40.
    BoxHTTP::NotTaken duplicate{"b.qmenv", "朝会.m4a", BoxHTTP::NotTaken::Outcome::duplicate,
                                std::nullopt, Date(1765770060)};
    // The later file stands first on purpose: the encoder keeps the order it is given and does not
    // sort by time.
    const BoxHTTP::Status status{"approved", 0, std::nullopt, {duplicate, refused}};
    EXPECT_EQ(
        JSONEncoder::compact().encode(status),
        R"({"notTaken":[{"at":"2025-12-15T03:41:00Z","envelope":"b.qmenv","name":)"
        R"("朝会.m4a","outcome":"duplicate"},{"at":"2025-12-15T03:40:00Z","envelope":)"
        R"("a.qmenv","name":"会議.wav","outcome":"refused","reason":"対応していない形式です"}],)"
        R"("status":"approved","waiting":0})");
    EXPECT_EQ(JSONDecoder::decode<BoxHTTP::Status>(JSONEncoder::box().encode(status)), status);
    // The two values differ in the list alone, so this shows that the list takes part in the hash.
    EXPECT_NE(std::hash<BoxHTTP::Status>{}(status),
              std::hash<BoxHTTP::Status>{}(BoxHTTP::Status{"approved", 0, std::nullopt, {}}));
}

TEST(BoxHTTPTests, StatusReaderPassesOverKeysAndEntriesItDoesNotKnow) {
    // The answer of an older library, which knows no list.
    EXPECT_EQ(JSONDecoder::decode<BoxHTTP::Status>(std::string_view(
                  R"({"status":"approved","waiting":2,"oldest":"2025-12-15T03:40:00Z"})")),
              (BoxHTTP::Status{"approved", 2, Date(1765770000), {}}));

    const std::string good =
        R"({"at":"2025-12-15T03:40:00Z","envelope":"a.qmenv","name":"会議.wav",)"
        R"("outcome":"refused","reason":"壊れているか、音声のファイルではありません"})";
    struct Case {
        std::string notTaken;  // the value of the key, or empty for no key
        // How many entries must be left after reading.
        std::size_t read;
    };
    // A value that is not a list counts as an empty one, and an entry that cannot be read is
    // dropped by itself. In the last row 1, "x" and null fall away and the two good entries around
    // them stay, which gives 2.
    const Case cases[] = {
        {"", 0},
        {"[" + good + "]", 1},
        {"[]", 0},
        {"null", 0},
        {R"({"a":1})", 0},
        {R"("refused")", 0},
        // A later library's outcome, an entry without its name, and no entry at all.
        {"[" + good + R"(,{"at":"2025-12-15T03:40:00Z","envelope":"b","name":"x",)" +
             R"("outcome":"converted"}])",
         1},
        {R"([{"at":"2025-12-15T03:40:00Z","envelope":"b","outcome":"duplicate"},)" + good + "]", 1},
        {R"([1, "x", null, )" + good + ", " + good + "]", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notTaken);
        // Keys of a later library besides the list are passed over too.
        std::string text = R"({"status":"approved","waiting":0,"later":{"nested":[1,2]})";
        // An empty case leaves the key out altogether, which is different from the rows that send
        // null or an empty list.
        if (!c.notTaken.empty())
            text += R"(,"notTaken":)" + c.notTaken;
        text += "}";
        const auto status = JSONDecoder::decode<BoxHTTP::Status>(std::string_view(text));
        EXPECT_EQ(status.status, "approved");
        ASSERT_EQ(status.notTaken.size(), c.read);
        // The entries that remain are all copies of the good one, so checking their fields makes
        // sure that no half-read entry was kept with default values.
        for (const auto& file : status.notTaken) {
            EXPECT_EQ(file.name, "会議.wav");
            EXPECT_EQ(file.outcome, BoxHTTP::NotTaken::Outcome::refused);
            EXPECT_EQ(file.reason, "壊れているか、音声のファイルではありません");
        }
    }
}

// A name is 36 characters out of 0-9, a-f and the hyphen, with or without the ending, and the
// result carries the ending once. Where the hyphens stand is not checked, as the row of 36 hyphens
// shows. The rows with a slash and a dot inside have the right length, so it is the character that
// is refused; a name therefore cannot point into another folder. Capitals are refused, not
// lowered.
TEST(BoxHTTPTests, EnvelopeNameTable) {
    const std::string uuid = "0f8e2c1a-9b7d-4e3f-a2c1-0123456789ab";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {uuid, uuid + ".qmenv"},
        {uuid + ".qmenv", uuid + ".qmenv"},
        {std::string(36, '-'), std::string(36, '-') + ".qmenv"},
        {std::string(36, 'f'), std::string(36, 'f') + ".qmenv"},
        {"0F8E2C1A-9B7D-4E3F-A2C1-0123456789AB", std::nullopt},
        {uuid.substr(1), std::nullopt},
        {uuid + "0", std::nullopt},
        {"0f8e2c1a-9b7d-4e3f-a2c1/0123456789ab", std::nullopt},
        {"0f8e2c1a-9b7d-4e3f-a2c1.0123456789ab", std::nullopt},
        {"../../../../../../../../../etc/passwd", std::nullopt},
        {uuid + ".json", std::nullopt},
        {uuid + ".qmenv.qmenv", std::nullopt},
        {".qmenv", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(BoxHTTP::envelopeName(name), expected);
    }
}

// Six decimal digits, a hyphen and eight more digits, again with or without the ending.
// "00001-000000042" has the right total of 15 characters but its hyphen one place early, so unlike
// in envelopeName the position counts. Hex letters are refused in both groups.
TEST(BoxHTTPTests, MirrorNameTable) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"000001-00000042", "000001-00000042.qmenv"},
        {"000001-00000042.qmenv", "000001-00000042.qmenv"},
        {"00001-000000042", std::nullopt},
        {"000001_00000042", std::nullopt},
        {"000001-0000004a", std::nullopt},
        {"00000a-00000042", std::nullopt},
        {"000001-00000042.json", std::nullopt},
        {"000001-0000042", std::nullopt},
        {"000001-000000420", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(BoxHTTP::mirrorName(name), expected);
    }
}

}  // namespace
}  // namespace quillmere
