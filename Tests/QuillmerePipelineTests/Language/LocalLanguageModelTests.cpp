#include "QuillmerePipeline/Language/LocalLanguageModel.hpp"

#include <chrono>
#include <fstream>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QuillmereCore/Text/Json.hpp"
#include "QuillmerePipeline/Language/OnDeviceSummarizer.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::LoopbackServer;
using Kind = LanguageModelError::Kind;
using Reason = LanguageModel::UnavailableReason;

LoopbackServer::Reply reply(int status, const std::string& body) {
    return {status, {{"Content-Type", "application/json"}}, {body.begin(), body.end()}};
}

LoopbackServer::Reply completion(const std::string& content) {
    const Json body = {
        {"choices", Json::array({{{"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", content}}},
                                  {"finish_reason", "stop"}}})}};
    return reply(200, body.dump());
}

LoopbackServer::Reply modelList(const std::vector<std::string>& ids) {
    Json data = Json::array();
    for (const auto& id : ids)
        data.push_back({{"id", id}, {"object", "model"}});
    return reply(200, Json{{"object", "list"}, {"data", data}}.dump());
}

/// A fake model server: lists "local-model" and answers chat completions with `answer`,
/// recording every request body.
struct FakeServer {
    std::function<LoopbackServer::Reply(const Json&)> answer;
    std::vector<Json> bodies;
    std::vector<std::string> targets;
    std::mutex mutex;
    LoopbackServer server{[this](const LoopbackServer::Request& r) {
        std::lock_guard lock(mutex);
        targets.push_back(r.method + " " + r.target);
        if (r.method == "GET" && r.target == "/v1/models")
            return modelList({"other", "local-model"});
        if (r.method != "POST" || r.target != "/v1/chat/completions")
            return reply(404, R"({"error": "not found"})");
        auto body = json::parse(std::string(r.body.begin(), r.body.end())).value_or(Json());
        bodies.push_back(body);
        return answer(body);
    }};

    LocalLanguageModel::Settings settings(std::string model = "local-model") const {
        LocalLanguageModel::Settings s;
        s.address = server.url();
        s.model = std::move(model);
        s.timeoutSeconds = 5;
        s.probeTimeoutSeconds = 2;
        return s;
    }
};

/// A port on 127.0.0.1 that accepts connections into its backlog but never answers.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    ~SilentPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

LanguageModelError::Kind failureOf(const std::function<void()>& request) {
    try {
        request();
    } catch (const LanguageModelError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "the request did not fail";
    return Kind::server;
}

TEST(LocalLanguageModelTests, PlainRequestSendsInstructionsAndPrompt) {
    FakeServer fake;
    fake.answer = [](const Json&) { return completion("こんにちは、答えです"); };
    LocalLanguageModel model(fake.settings());
    EXPECT_EQ(model.makeSession("指示文")->respond("質問", GenerationOptions{}),
              "こんにちは、答えです");
    ASSERT_EQ(fake.bodies.size(), 1u);
    const auto& body = fake.bodies[0];
    EXPECT_EQ(body["model"], "local-model");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["messages"], Json::parse(R"([{"role": "system", "content": "指示文"},
                                                {"role": "user", "content": "質問"}])"));
    EXPECT_FALSE(body.contains("temperature"));
    EXPECT_FALSE(body.contains("response_format"));
}

TEST(LocalLanguageModelTests, EmptyModelAsksForTheFirstListedModel) {
    FakeServer fake;
    fake.answer = [](const Json&) { return completion("ok"); };
    LocalLanguageModel model(fake.settings(""));
    EXPECT_EQ(model.availability(), LanguageModel::Availability::ready());
    model.makeSession("i")->respond("p", GenerationOptions{});
    ASSERT_EQ(fake.bodies.size(), 1u);
    EXPECT_EQ(fake.bodies[0]["model"], "other");
}

TEST(LocalLanguageModelTests, GuidedRequestSendsTheSchemaAndChecksTheAnswer) {
    const auto& schema = OnDeviceSummarizer::partSchema();
    const std::string fits =
        R"({"topics": [{"time": "0:10", "title": "予算", "body": "決めた"}],
            "decisions": [], "todos": [], "next": []})";
    struct Case {
        std::string name;
        std::string content;
        bool includeSchema;
        std::optional<Kind> failure;
    };
    const std::vector<Case> cases = {
        {"fits", fits, true, std::nullopt},
        {"fits inside a code fence", "```json\n" + fits + "\n```", false, std::nullopt},
        {"three topics", R"({"topics": [{"time": "", "title": "a", "body": "b"},
            {"time": "", "title": "a", "body": "b"}, {"time": "", "title": "a", "body": "b"}],
            "decisions": [], "todos": [], "next": []})",
         true, Kind::invalidAnswer},
        {"a required list missing", R"({"topics": [{"time": "", "title": "a", "body": "b"}]})",
         true, Kind::invalidAnswer},
        {"not JSON", "予算について話しました", true, Kind::invalidAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer fake;
        fake.answer = [&](const Json&) { return completion(c.content); };
        LocalLanguageModel model(fake.settings());
        GenerationOptions options;
        options.temperature = 0.2;
        auto session = model.makeSession("議事録");
        if (c.failure) {
            EXPECT_EQ(
                failureOf([&] { session->respond("部分", schema, c.includeSchema, options); }),
                *c.failure);
        } else {
            const auto answer = session->respond("部分", schema, c.includeSchema, options);
            EXPECT_EQ(json::parse(answer), json::parse(fits));
        }
        ASSERT_EQ(fake.bodies.size(), 1u);
        const auto& body = fake.bodies[0];
        EXPECT_EQ(body["temperature"], 0.2);
        EXPECT_EQ(body["response_format"]["type"], "json_schema");
        EXPECT_EQ(body["response_format"]["json_schema"]["name"], "PartNotes");
        EXPECT_EQ(body["response_format"]["json_schema"]["schema"],
                  Json::parse(schema.jsonSchema().dump()));
        const auto prompt = body["messages"][1]["content"].get<std::string>();
        EXPECT_TRUE(prompt.starts_with("部分"));
        EXPECT_EQ(prompt.find("\"maxItems\"") != std::string::npos, c.includeSchema) << prompt;
    }
}

TEST(LocalLanguageModelTests, ContextRefusalIsTheContextWindowFailure) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"llama.cpp", 400,
         R"({"error": {"code": 400, "message": "the request exceeds the available context size, try increasing it", "type": "exceed_context_size_error"}})",
         Kind::contextWindowExceeded},
        {"vLLM", 400,
         R"({"object": "error", "message": "This model's maximum context length is 4096 tokens. However, you requested 5000 tokens.", "type": "BadRequestError", "code": 400})",
         Kind::contextWindowExceeded},
        {"the code", 400,
         R"({"error": {"message": "too long", "code": "context_length_exceeded"}})",
         Kind::contextWindowExceeded},
        {"the code with another status", 413,
         R"({"error": {"message": "too long", "code": "context_length_exceeded"}})",
         Kind::contextWindowExceeded},
        {"plain text naming the context size", 400, "prompt exceeds context size",
         Kind::contextWindowExceeded},
        {"another bad request", 400, R"({"error": {"message": "bad temperature"}})", Kind::server},
        {"a context word on a server error", 500,
         R"({"error": {"message": "context size could not be allocated"}})", Kind::server},
        {"loading", 503, R"({"error": {"message": "Loading model"}})", Kind::server},
        {"an answer without choices", 200, R"({"id": "x"})", Kind::invalidAnswer},
        {"an answer that is not JSON", 200, "<html>", Kind::invalidAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer fake;
        fake.answer = [&](const Json&) { return reply(c.status, c.body); };
        LocalLanguageModel model(fake.settings());
        EXPECT_EQ(failureOf([&] { model.makeSession("i")->respond("p", GenerationOptions{}); }),
                  c.kind);
    }
}

TEST(LocalLanguageModelTests, ASilentServerTimesOut) {
    SilentPort silent;
    LocalLanguageModel::Settings settings;
    settings.address = silent.url();
    settings.model = "m";
    settings.timeoutSeconds = 0.3;
    settings.probeTimeoutSeconds = 0.3;
    LocalLanguageModel model(settings);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { model.makeSession("i")->respond("p", GenerationOptions{}); }),
              Kind::unreachable);
    EXPECT_EQ(model.availability(),
              LanguageModel::Availability::unavailable(Reason::modelNotReady));
    // A guard against hanging, not a speed target: the client counts its timeout in whole
    // seconds of silence.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(LocalLanguageModelTests, AClosedPortIsUnreachable) {
    std::string url;
    {
        SilentPort closed;
        url = closed.url();
    }
    LocalLanguageModel::Settings settings;
    settings.address = url;
    settings.model = "m";
    settings.timeoutSeconds = 1;
    settings.probeTimeoutSeconds = 1;
    LocalLanguageModel model(settings);
    EXPECT_EQ(failureOf([&] { model.makeSession("i")->respond("p", GenerationOptions{}); }),
              Kind::unreachable);
    EXPECT_EQ(model.availability(),
              LanguageModel::Availability::unavailable(Reason::modelNotReady));
}

TEST(LocalLanguageModelTests, AvailabilityFollowsTheSettingsAndTheModelList) {
    FakeServer fake;
    fake.answer = [](const Json&) { return completion("ok"); };
    struct Case {
        std::string name;
        std::string address;
        std::string model;
        LanguageModel::Availability expected;
    };
    const std::vector<Case> cases = {
        {"no address", "", "local-model",
         LanguageModel::Availability::unavailable(Reason::notEnabled)},
        {"listed", fake.server.url(), "local-model", LanguageModel::Availability::ready()},
        {"listed, address with /v1", fake.server.url() + "/v1/", "local-model",
         LanguageModel::Availability::ready()},
        {"not listed", fake.server.url(), "missing",
         LanguageModel::Availability::unavailable(Reason::modelNotReady)},
        {"no model list at this path", fake.server.url() + "/api", "local-model",
         LanguageModel::Availability::unavailable(Reason::modelNotReady)},
        {"not on this computer", "http://192.0.2.1:8080", "local-model",
         LanguageModel::Availability::unavailable(Reason::other)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalLanguageModel::Settings s = fake.settings(c.model);
        s.address = c.address;
        LocalLanguageModel model(s);
        EXPECT_EQ(model.availability(), c.expected);
    }
    LocalLanguageModel unset(LocalLanguageModel::Settings{});
    EXPECT_EQ(failureOf([&] { unset.makeSession("i")->respond("p", GenerationOptions{}); }),
              Kind::notEnabled);
}

TEST(LocalLanguageModelTests, AddressesOffThisComputerAreRefusedWithoutARequest) {
    FakeServer fake;
    fake.answer = [](const Json&) { return completion("ok"); };
    const auto port = std::to_string(fake.server.port());
    // 0.0.0.0 would reach the fake server; it is refused because it is not a loopback address.
    for (const auto& address :
         {"http://0.0.0.0:" + port, "http://192.0.2.1:" + port, "http://example.invalid:" + port,
          "http://[::ffff:127.0.0.1]:" + port, std::string("file:///etc/passwd")}) {
        SCOPED_TRACE(address);
        auto s = fake.settings();
        s.address = address;
        LocalLanguageModel model(s);
        EXPECT_EQ(model.availability(), LanguageModel::Availability::unavailable(Reason::other));
        EXPECT_EQ(failureOf([&] { model.makeSession("i")->respond("p", GenerationOptions{}); }),
                  Kind::refusedAddress);
        EXPECT_EQ(failureOf([&] {
                      model.makeSession("i")->respond("p", OnDeviceSummarizer::partSchema(), true,
                                                      GenerationOptions{});
                  }),
                  Kind::refusedAddress);
    }
    EXPECT_EQ(fake.server.requestCount(), 0);
}

TEST(LocalLanguageModelTests, LoopbackBaseAcceptsOnlyThisComputer) {
    struct Case {
        std::string address;
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1"},
        {"http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434/v1"},
        {"http://127.1.2.3:9", "http://127.1.2.3:9/v1"},
        {"http://[::1]:8080", "http://[::1]:8080/v1"},
        {"http://LOCALHOST:1234/api/v1", "http://127.0.0.1:1234/api/v1"},
        {"https://127.0.0.1", "https://127.0.0.1/v1"},
        {"http://10.0.0.1:8080", std::nullopt},
        {"http://0.0.0.0:8080", std::nullopt},
        {"http://127.0.0.1.example.com", std::nullopt},
        {"http://user:secret@127.0.0.1:8080", std::nullopt},
        {"http://127.0.0.1:8080/v1?x=1", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"127.0.0.1:8080", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(LocalLanguageModel::loopbackBase(c.address), c.base);
    }
}

TEST(LocalLanguageModelTests, SettingsComeFromTheDataRootOrTheEnvironment) {
    testing::TempDir root;
    const AppPaths paths(root.path());
    testing::ScopedEnv noAddress("QUILLMERE_LM_ADDRESS", nullptr);
    testing::ScopedEnv noModel("QUILLMERE_LM_MODEL", nullptr);
    EXPECT_EQ(LocalLanguageModel::Settings::load(paths), LocalLanguageModel::Settings{});

    std::ofstream(LocalLanguageModel::Settings::file(paths))
        << R"({"address": "http://127.0.0.1:8080", "model": "qwen", "timeoutSeconds": 120})";
    auto fromFile = LocalLanguageModel::Settings::load(paths);
    EXPECT_EQ(fromFile.address, "http://127.0.0.1:8080");
    EXPECT_EQ(fromFile.model, "qwen");
    EXPECT_EQ(fromFile.timeoutSeconds, 120);

    testing::ScopedEnv address("QUILLMERE_LM_ADDRESS", "http://[::1]:9000");
    testing::ScopedEnv model("QUILLMERE_LM_MODEL", "gemma");
    auto fromEnvironment = LocalLanguageModel::Settings::load(paths);
    EXPECT_EQ(fromEnvironment.address, "http://[::1]:9000");
    EXPECT_EQ(fromEnvironment.model, "gemma");

    std::ofstream(LocalLanguageModel::Settings::file(paths)) << "not json";
    EXPECT_EQ(LocalLanguageModel::Settings::load(paths).model, "gemma");
}

TEST(LocalLanguageModelTests, TheDataRootSettingsAreReadForEachUse) {
    testing::TempDir root;
    const AppPaths paths(root.path());
    testing::ScopedEnv noAddress("QUILLMERE_LM_ADDRESS", nullptr);
    testing::ScopedEnv noModel("QUILLMERE_LM_MODEL", nullptr);
    FakeServer fake;
    fake.answer = [](const Json&) { return completion("ok"); };
    LocalLanguageModel model(paths);
    EXPECT_EQ(model.availability(), LanguageModel::Availability::unavailable(Reason::notEnabled));
    std::ofstream(LocalLanguageModel::Settings::file(paths))
        << Json{{"address", fake.server.url()}, {"model", "local-model"}}.dump();
    EXPECT_EQ(model.availability(), LanguageModel::Availability::ready());
    EXPECT_EQ(model.makeSession("i")->respond("p", GenerationOptions{}), "ok");
}

TEST(LocalLanguageModelTests, SummarizerRetriesAfterTheServersContextRefusal) {
    FakeServer fake;
    fake.answer = [](const Json& body) {
        const auto prompt = body["messages"][1]["content"].get<std::string>();
        if (prompt.size() > 2000)
            return reply(400, R"({"error": {"code": "context_length_exceeded", "message": "x"}})");
        return completion("短くした答え");
    };
    OnDeviceSummarizer summarizer(std::make_shared<LocalLanguageModel>(fake.settings()));
    const std::string prompt(3000, 'a');
    EXPECT_EQ(summarizer.ask(prompt, "指示"), "短くした答え");
    ASSERT_EQ(fake.bodies.size(), 2u);
    EXPECT_EQ(fake.bodies[1]["messages"][1]["content"], std::string(2000, 'a'));
}

}  // namespace
}  // namespace quillmere
