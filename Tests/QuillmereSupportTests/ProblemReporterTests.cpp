/*
 * Takes a ProblemReporter through the life of a problem record: didReceive() brings payloads in,
 * files keep them, pending() lists them, diagnostics() reads them and discard() drops them. The
 * later tests build reports with makeReport() and send them to a LoopbackServer or to a port where
 * nothing listens. Saves come back through the main executor, so a test must pump it after
 * didReceive() before looking at pending(). Fixture supplies the folder, the application
 * information and the environment, so no test depends on the machine's own settings.
 */
#include "QuillmereSupport/ProblemReporter.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/PumpMainExecutor.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::LoopbackServer;
using testing::PumpMainExecutor;
using testing::TempDir;

namespace fs = std::filesystem;

// The lambdas in options() keep a pointer to this object, so a Fixture must outlive its reporters
// and must not be moved or copied while they live. The tests fill in `info` and `env` before
// make(), so it does not matter when the reporter asks for them.
struct Fixture {
    TempDir dir;
    std::shared_ptr<PumpMainExecutor> main = std::make_shared<PumpMainExecutor>();
    Json info = Json::object();
    std::map<std::string, std::string> env;

    ProblemReporter::Options options() {
        ProblemReporter::Options o;
        // Leaves didReceive() and files placed by the test as the sources of records.
        o.receiveDiagnostics = false;
        o.info = [this] { return AppInfo{info}; };
        // Looks only in `env`, not in the process's own variables. An absent name gives nullopt
        // while a name set to "" gives an empty string, and the endpoint cases depend on that
        // difference.
        o.environment = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end())
                return std::nullopt;
            return it->second;
        };
        o.timeout = 5;
        return o;
    }
    std::unique_ptr<ProblemReporter> make() {
        return std::make_unique<ProblemReporter>("Quillmere", dir / "reports", main, options());
    }
};

// Binary mode keeps the text byte for byte. The parent folder must exist already: a stream does
// not create it, and a failed open goes unnoticed here.
void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> kinds(const ProblemReporter& reporter) {
    std::vector<std::string> result;
    for (const auto& p : reporter.pending())
        result.push_back(p.kind);
    return result;
}

TEST(ProblemReporterTests, PayloadsAreSavedByTheirFirstDiagnosticsKind) {
    struct Case {
        std::size_t crashes, hangs;
        std::vector<std::string> expected;
    };
    // A payload holding both kinds is filed as a crash. One payload makes at most one record, even
    // with two hangs, and a payload that counts neither makes none.
    const Case cases[] = {
        {1, 1, {"crash"}},
        {0, 2, {"hang"}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto reporter = f.make();
        // The two blanks after the comma would be lost if the payload were parsed and written
        // again, so the comparison below proves that the raw text is kept.
        const std::string payload = R"({"some":"payload",  "kept":"as is"})";
        reporter->didReceive({{c.crashes, c.hangs, payload}});
        f.main->pump();
        EXPECT_EQ(kinds(*reporter), c.expected);
        if (!c.expected.empty()) {
            // The record is the payload byte for byte, under "<kind>-<lower-case uuid>.json".
            const auto& record = reporter->pending().at(0);
            const auto bytes = reporter->diagnostics(record);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), payload);
            // The id is kind, hyphen and the 36 characters of a uuid: 5 + 1 + 36 = 42 for "crash",
            // 41 for "hang".
            EXPECT_EQ(record.id.size(), c.expected[0].size() + 1 + 36);
            // Lower-casing the id must change nothing. The cast to unsigned char is needed because
            // std::tolower is undefined for negative values other than EOF.
            EXPECT_EQ(record.id, [&] {
                auto lower = record.id;
                for (auto& ch : lower)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                return lower;
            }());
        }
    }
}

TEST(ProblemReporterTests, AtMostFiveNewestRecordsStayAndOtherFilesAreNeverTouched) {
    Fixture f;
    auto reporter = f.make();
    // Relies on `reports` existing once make() has returned, as writeFile creates no folder.
    writeFile(f.dir / "reports" / "notes.txt", "keep me");
    for (int i = 0; i < 7; ++i) {
        reporter->didReceive({{1, 0, "{\"n\":" + std::to_string(i) + "}"}});
        f.main->pump();
        // Spaces the saves out in time, as the newest-first order checked below needs records of
        // different age.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(reporter->pending().size(), 5u);
    // Newest first: payloads 6 … 2 remain.
    for (int i = 0; i < 5; ++i) {
        const auto bytes = reporter->diagnostics(reporter->pending()[i]);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
                  "{\"n\":" + std::to_string(6 - i) + "}");
    }
    // Counting the files shows that the records over the cap are deleted from disk and not merely
    // left out of pending().
    int jsonFiles = 0;
    for (const auto& e : fs::directory_iterator(f.dir / "reports"))
        jsonFiles += e.path().extension() == ".json";
    EXPECT_EQ(jsonFiles, 5);
    EXPECT_TRUE(fs::exists(f.dir / "reports" / "notes.txt"));
}

TEST(ProblemReporterTests, KindsComeFromTheFileNames) {
    Fixture f;
    fs::create_directories(f.dir / "reports");
    // The kind is the first non-empty piece between hyphens: "--x-y" skips two empty pieces and
    // gives "x", and a name without hyphens is its own kind. "---" has no such piece and falls
    // back to "crash".
    const std::pair<std::string, std::string> cases[] = {
        {"hang-1234", "hang"}, {"crash-9", "crash"}, {"plain", "plain"},
        {"--x-y", "x"},        {"---", "crash"},
    };
    for (const auto& [name, _] : cases)
        writeFile(f.dir / "reports" / (name + ".json"), "{}");
    // The extension is compared with regard to case, so this file must not add to the count below.
    writeFile(f.dir / "reports" / "ignored.JSON", "{}");
    // Made after the files are written, and without a pump: records already in the folder are
    // pending as soon as the reporter is built.
    auto reporter = f.make();
    ASSERT_EQ(reporter->pending().size(), std::size(cases));
    for (const auto& [name, kind] : cases) {
        // Searched by id because files written this close together have no dependable order.
        // Taking begin() and end() from two calls needs pending() to return a reference to one
        // list; with a copy for each call the iterators would not belong together.
        const auto it = std::find_if(reporter->pending().begin(), reporter->pending().end(),
                                     [&](const auto& p) { return p.id == name; });
        ASSERT_NE(it, reporter->pending().end()) << name;
        EXPECT_EQ(it->kind, kind) << name;
    }
}

TEST(ProblemReporterTests, DiscardingARecordWhoseFileIsGoneStillRemovesIt) {
    Fixture f;
    fs::create_directories(f.dir / "reports");
    writeFile(f.dir / "reports" / "crash-a.json", "{}");
    auto reporter = f.make();
    int changes = 0;
    reporter->addPendingObserver([&] { ++changes; });
    // A copy, not a reference, so it stays usable while discard() removes the entry from the list.
    const auto record = reporter->pending().at(0);
    fs::remove(record.file);
    EXPECT_FALSE(reporter->diagnostics(record));
    reporter->discard(record);
    EXPECT_TRUE(reporter->pending().empty());
    // Neither registering the observer nor the failed diagnostics() call counts as a change; only
    // the discard does.
    EXPECT_EQ(changes, 1);
}

TEST(ProblemReporterTests, EndpointFollowsTheEnvironmentThenTheInformationFile) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> info;
        std::optional<std::string> expected;
    };
    // The path is joined to the base as plain text, so a base ending in a slash gives two slashes
    // in a row. A base without a scheme gives no endpoint at all.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "https://reports.example", "https://reports.example/api/v1/reports"},
        {"https://a.example", "https://b.example", "https://a.example/api/v1/reports"},
        // Set but empty, the variable still wins over the information file.
        {"", "https://b.example", std::nullopt},
        {"https://a.example/", std::nullopt, "https://a.example//api/v1/reports"},
        // Reports go only over https, or over plain http to this computer.
        {"reports.example", std::nullopt, std::nullopt},
        {"http://reports.example", std::nullopt, std::nullopt},
        {"http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080/api/v1/reports"},
        {"http://[::1]:8080", std::nullopt, "http://[::1]:8080/api/v1/reports"},
        {"ftp://reports.example", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.env)
            f.env["QUILLMERE_SERVICE_URL"] = *c.env;
        if (c.info)
            f.info["QMServiceURL"] = *c.info;
        EXPECT_EQ(f.make()->endpoint(), c.expected)
            << c.env.value_or("-") << " " << c.info.value_or("-");
    }
}

TEST(ProblemReporterTests, ReportsCarryWhatWasTypedAndOnlyParsedDiagnostics) {
    Fixture f;
    f.info["version"] = "1.2.3";
    f.info["build"] = 45;  // not a text
    auto reporter = f.make();
    const std::string diagnostics = R"({"crashDiagnostics":[{"signal":"SIGSEGV"}]})";
    const auto report = reporter->makeReport(
        "crash", "", "  me@example.com ",
        std::vector<std::uint8_t>(diagnostics.begin(), diagnostics.end()), {{"pipeline", "idle"}});
    EXPECT_EQ(report["app"], "Quillmere");
    EXPECT_EQ(report["version"], "1.2.3");
    // The number 45 is not converted to text; "?" takes its place.
    EXPECT_EQ(report["build"], "?");
    EXPECT_EQ(report["kind"], "crash");
    EXPECT_EQ(report["comment"], "");
    // Blanks are kept as typed. Trimming only decides whether there is a contact: " \t " below
    // leaves the key out, whereas an empty comment is still written as "".
    EXPECT_EQ(report["contact"], "  me@example.com ");
    EXPECT_EQ(report["state"], Json({{"pipeline", "idle"}}));
    EXPECT_EQ(report["diagnostics"]["crashDiagnostics"][0]["signal"], "SIGSEGV");
    EXPECT_TRUE(report["os"].is_string());
    EXPECT_TRUE(report["model"].is_string());

    const auto blank = reporter->makeReport("manual", " text \n", " \t ", std::nullopt, {});
    EXPECT_FALSE(blank.contains("contact"));
    EXPECT_EQ(blank["comment"], " text \n");
    EXPECT_EQ(blank["state"], Json::object());
    EXPECT_FALSE(blank.contains("diagnostics"));
    // A line break is not trimmed: such a contact is kept.
    EXPECT_TRUE(reporter->makeReport("manual", "", "\n", std::nullopt, {}).contains("contact"));

    // The first text does not parse. The other two are valid JSON but not objects, so parsing
    // alone is not enough for diagnostics to be attached.
    for (const std::string bad : {"not json", "\"a string\"", "12"}) {
        const auto r = reporter->makeReport("crash", "", "",
                                            std::vector<std::uint8_t>(bad.begin(), bad.end()), {});
        EXPECT_FALSE(r.contains("diagnostics")) << bad;
    }
}

TEST(ProblemReporterTests, PrettyIsIndentedWithSortedKeys) {
    // Each inner list is a pair that begins with a string, so the braces build an object and not
    // an array. The keys are given out of order on purpose.
    const Json report = {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}};
    EXPECT_EQ(ProblemReporter::pretty(report),
              "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}");
}

TEST(ProblemReporterTests, SendReturnsTheServicesIdOrSaysWhyNot) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> id;
        std::string error;
    };
    // Only status 201 with a text "id" succeeds: 200 is refused despite its id, and so is 201 with
    // the number 7. The message quotes the body's "error" where there is one and otherwise names
    // the status, as for the page that is not JSON.
    const Case cases[] = {
        {201, R"({"id":"r-42"})", "r-42", ""},
        {200, R"({"id":"r-42"})", std::nullopt, "受け付けられませんでした: HTTP 200"},
        {400, R"({"error":"too long"})", std::nullopt, "受け付けられませんでした: too long"},
        {201, R"({"id":7})", std::nullopt, "受け付けられませんでした: HTTP 201"},
        {500, "<html>", std::nullopt, "受け付けられませんでした: HTTP 500"},
    };
    for (const auto& c : cases) {
        // Declared before the server, whose handler writes to it, so it outlives the handler. It
        // is filled in before the reply is returned and so is complete once send() is done.
        LoopbackServer::Request seen;
        LoopbackServer server([&](const LoopbackServer::Request& request) {
            seen = request;
            return LoopbackServer::Reply{c.status, {}, {c.body.begin(), c.body.end()}};
        });
        Fixture f;
        f.env["QUILLMERE_SERVICE_URL"] = server.url();
        auto reporter = f.make();
        const auto report = reporter->makeReport("manual", "a / b", "", std::nullopt, {});
        if (c.id) {
            EXPECT_EQ(reporter->send(report), *c.id);
        } else {
            try {
                reporter->send(report);
                ADD_FAILURE() << "no error for " << c.status;
            } catch (const ReportError& e) {
                EXPECT_EQ(e.description(), c.error);
            }
        }
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/api/v1/reports");
        const auto type = std::find_if(seen.headers.begin(), seen.headers.end(),
                                       [](const auto& h) { return h.first == "Content-Type"; });
        // Stops the test here if the header is missing, since the next line dereferences the
        // iterator.
        ASSERT_NE(type, seen.headers.end());
        EXPECT_EQ(type->second, "application/json");
        const std::string body(seen.body.begin(), seen.body.end());
        // JSON escapes line breaks inside strings, so a raw one could only come from an indented
        // layout; the report must go out in compact form.
        EXPECT_EQ(body.find('\n'), std::string::npos);
        // Compares values rather than text, because the slash in "a / b" may be written escaped.
        EXPECT_EQ(json::parse(body), report);
    }
}

TEST(ProblemReporterTests, SendWithoutAnAllowedEndpointMakesNoRequest) {
    int requests = 0;
    LoopbackServer server([&](const LoopbackServer::Request&) {
        ++requests;
        return LoopbackServer::Reply{201, {}, {}};
    });
    // Two ways to have no endpoint: nothing configured, and plain http to another computer. Both
    // must end in the same error kind and message.
    for (const std::optional<std::string>& base :
         {std::optional<std::string>(), std::optional<std::string>("http://example.com")}) {
        Fixture f;
        if (base)
            f.env["QUILLMERE_SERVICE_URL"] = *base;
        auto reporter = f.make();
        try {
            reporter->send(reporter->makeReport("manual", "x", "", std::nullopt, {}));
            ADD_FAILURE();
        } catch (const ReportError& e) {
            EXPECT_EQ(e.kind(), ReportError::Kind::noEndpoint);
            EXPECT_EQ(e.description(), "送り先がありません（開発版）");
        }
    }
    EXPECT_EQ(requests, 0);
}

TEST(ProblemReporterTests, ATransportFailureIsTheHttpClientsOwnError) {
    Fixture f;
    std::uint16_t port = 0;
    {
        // Lives only to obtain a port number. Once the block ends the server is gone and nothing
        // should be listening there, so the connection fails.
        LoopbackServer closed(
            [](const LoopbackServer::Request&) { return LoopbackServer::Reply{}; });
        port = closed.port();
    }
    f.env["QUILLMERE_SERVICE_URL"] = "http://127.0.0.1:" + std::to_string(port);
    auto reporter = f.make();
    // The error must arrive as HTTPError and not be wrapped in ReportError, so callers of send()
    // have two types to catch.
    EXPECT_THROW(reporter->send(reporter->makeReport("manual", "x", "", std::nullopt, {})),
                 HTTPError);
}

}  // namespace
}  // namespace quillmere
