/*
 * Answers prompts by posting them to a chat-completions server on a loopback address. Settings
 * come from a function called once per availability check and once per new session; a session
 * keeps its own copy and the base address derived from it. A request first checks the address,
 * then picks the model, builds the body, sends it and digs the text out of the answer; a guided
 * request also parses that text and checks it against the schema. Transport failures and bad
 * answers both surface as `LanguageModelError`, which the availability check turns into a reason
 * instead.
 */
#include "QuillmerePipeline/Language/LocalLanguageModel.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <curl/curl.h>

#include "QuillmereCore/System/Loopback.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"

namespace quillmere {

namespace {

using Kind = LanguageModelError::Kind;
using OrderedJson = nlohmann::ordered_json;

struct CurlUrlCleanup {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;

struct CurlFree {
    void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// Gives a copy of one URL part, or nothing when the part is absent or cannot be read. With flags 0
// libcurl fills in no default port, so a port comes back only if the address wrote one.
std::optional<std::string> urlPart(CURLU* url, CURLUPart what) {
    char* raw = nullptr;
    if (curl_url_get(url, what, &raw, 0) != CURLUE_OK || !raw)
        return std::nullopt;
    // libcurl allocated the text, so it has to be released with `curl_free`, even if the copy
    // below throws.
    CurlText owned(raw);
    return std::string(owned.get());
}

std::string lowered(std::string s) {
    // The lambda takes an unsigned char because `tolower` is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct HttpAnswer {
    long status = 0;
    std::string body;
};

/// One request to the server. Fails with `unreachable` when no answer arrives in time.
HttpAnswer exchange(const std::string& url, const std::optional<std::string>& body,
                    double timeoutSeconds) {
    // The HTTP status is handed back as it came, for the caller to judge; only an `HTTPError`
    // becomes an exception here. A body makes the request a POST, no body a GET.
    const HTTPSession session(timeoutSeconds);
    try {
        auto response = body ? session.send("POST", url, {{"Content-Type", "application/json"}},
                                            std::vector<std::uint8_t>(body->begin(), body->end()))
                             : session.send("GET", url, {}, {});
        return {response.status, std::string(response.body.begin(), response.body.end())};
    } catch (const HTTPError& error) {
        throw LanguageModelError(Kind::unreachable, error.what());
    }
}

// Gives an empty string alike for a missing key, a value that is not text and a parent that is not
// an object. A numeric `"code": 400` therefore reads as empty, and callers need no type checks of
// their own.
std::string textField(const Json& object, const char* key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

/// Servers refuse an over-long prompt with the code "context_length_exceeded" (OpenAI, vLLM),
/// the type "exceed_context_size_error" (llama.cpp) or an HTTP 400 naming the context size.
bool isContextRefusal(const HttpAnswer& answer) {
    auto json = json::parse(answer.body);
    std::string code, type, message;
    if (json && json->is_object()) {
        // The error may sit under "error" or be the top-level object itself, and under "error" it
        // may be a bare string instead of an object.
        const auto& error = json->contains("error") ? (*json)["error"] : *json;
        code = textField(error, "code");
        type = textField(error, "type");
        message = error.is_string() ? error.get<std::string>() : textField(error, "message");
    } else {
        message = answer.body;
    }
    // These exact codes settle the matter whatever the status, which lets `complete` use this
    // function for a 200 answer that carries an error too.
    if (code == "context_length_exceeded" || type == "context_length_exceeded" ||
        type == "exceed_context_size_error")
        return true;
    if (answer.status != 400)
        return false;
    // Free wording counts only with status 400 and needs "context" plus one of three size words:
    // "maximum context length is 4096 tokens" matches, "invalid context" does not.
    const auto m = lowered(message);
    return m.find("context") != std::string::npos &&
           (m.find("size") != std::string::npos || m.find("length") != std::string::npos ||
            m.find("window") != std::string::npos);
}

/// The model ids the server lists under "data", in order.
std::vector<std::string> listedModels(const HttpAnswer& answer) {
    // An unreadable answer gives an empty list, the same as a server without models, and entries
    // without a text id are skipped.
    std::vector<std::string> ids;
    auto json = json::parse(answer.body);
    if (!json || !json->is_object() || !json->contains("data") || !(*json)["data"].is_array())
        return ids;
    for (const auto& entry : (*json)["data"])
        if (auto id = textField(entry, "id"); !id.empty())
            ids.push_back(id);
    return ids;
}

/// Models sometimes wrap JSON in a Markdown code fence; the content inside is the answer.
std::string withoutFence(const std::string& content) {
    auto begin = content.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos || content.compare(begin, 3, "```") != 0)
        return content;
    // For "```json\n{}\n```" the first line ends at 7 and the last fence starts at 11, so the
    // result is the three characters "{}\n". If the closing fence is missing, `rfind` finds the
    // opening one, which lies before the line end, and the content is returned unchanged.
    auto lineEnd = content.find('\n', begin);
    auto close = content.rfind("```");
    if (lineEnd == std::string::npos || close == std::string::npos || close <= lineEnd)
        return content;
    return content.substr(lineEnd + 1, close - lineEnd - 1);
}

// Holds the settings as they were when it was made. Each request sends just the instructions and
// the current prompt; earlier prompts and answers are not kept.
class LocalSession : public LanguageModelSession {
public:
    LocalSession(LocalLanguageModel::Settings settings, std::string instructions)
        : settings_(std::move(settings)), instructions_(std::move(instructions)) {
        // An empty `base_` can mean no address or a refused one; `request` tells them apart by
        // looking at the address first.
        if (!settings_.address.empty())
            base_ = LocalLanguageModel::loopbackBase(settings_.address).value_or("");
    }

    std::string respond(const std::string& prompt, const GenerationOptions& options) override {
        return complete(request(prompt, options));
    }

    std::string respond(const std::string& prompt, const GenerationSchema& schema,
                        bool includeSchemaInPrompt, const GenerationOptions& options) override {
        // The schema goes into the request's `response_format` in either case; the flag only
        // decides whether the model also reads it in the prompt.
        auto shownPrompt = prompt;
        if (includeSchemaInPrompt)
            shownPrompt += "\n\n次の JSON スキーマに合う JSON だけで答えてください。\n" +
                           schema.jsonSchema().dump();
        auto body = request(shownPrompt, options);
        body["response_format"] = {{"type", "json_schema"},
                                   {"json_schema",
                                    {{"name", schema.name().empty() ? "answer" : schema.name()},
                                     {"strict", true},
                                     {"schema", schema.jsonSchema()}}}};
        // The server's word is not taken for the format: the text must parse and then pass
        // `mismatch`, or the caller gets `invalidAnswer`.
        const auto content = withoutFence(complete(body));
        auto json = json::parse(content);
        if (!json)
            throw LanguageModelError(Kind::invalidAnswer, "the answer is not JSON");
        if (auto why = schema.mismatch(*json))
            throw LanguageModelError(Kind::invalidAnswer, "the answer does not fit: " + *why);
        // Written out again from the parsed value, so callers get compact JSON without the model's
        // own spacing.
        return json->dump();
    }

private:
    OrderedJson request(const std::string& prompt, const GenerationOptions& options) const {
        // Nothing is sent anywhere but to a server on this computer.
        if (settings_.address.empty())
            throw LanguageModelError(Kind::notEnabled);
        if (base_.empty())
            throw LanguageModelError(Kind::refusedAddress, settings_.address);
        OrderedJson body;
        // Comes after both address checks because it may itself contact the server.
        body["model"] = resolvedModel();
        body["messages"] = OrderedJson::array({{{"role", "system"}, {"content", instructions_}},
                                               {{"role", "user"}, {"content", prompt}}});
        // `complete` parses the whole body as one JSON document, which a streamed answer would not
        // be.
        body["stream"] = false;
        if (options.temperature)
            body["temperature"] = *options.temperature;
        return body;
    }

    // With no configured model this asks the server for its list on every request and takes the
    // first id. The status is not examined: an error body without a "data" array gives no ids and
    // ends as `unreachable`.
    std::string resolvedModel() const {
        if (!settings_.model.empty())
            return settings_.model;
        auto models =
            listedModels(exchange(base_ + "/models", std::nullopt, settings_.probeTimeoutSeconds));
        if (models.empty())
            throw LanguageModelError(Kind::unreachable, "the server lists no model");
        return models.front();
    }

    std::string complete(const OrderedJson& body) const {
        const auto answer =
            exchange(base_ + "/chat/completions", body.dump(), settings_.timeoutSeconds);
        if (answer.status != 200) {
            // Must come before the general server error, since callers shorten the prompt and
            // retry only for the context-window kind.
            if (isContextRefusal(answer))
                throw LanguageModelError(Kind::contextWindowExceeded, answer.body);
            throw LanguageModelError(Kind::server,
                                     "HTTP " + std::to_string(answer.status) + ": " + answer.body);
        }
        auto json = json::parse(answer.body);
        if (!json || !json->is_object())
            throw LanguageModelError(Kind::invalidAnswer, "the answer is not JSON");
        // Some failures can arrive with status 200. An error that is not about the context goes on
        // to the checks below, which reject it if no message text is present.
        if (json->contains("error") && isContextRefusal(answer))
            throw LanguageModelError(Kind::contextWindowExceeded, answer.body);
        // On a mutable JSON object `[]` adds null for a missing key, so an answer without
        // "choices" fails the array test below.
        const auto& choices = (*json)["choices"];
        if (!choices.is_array() || choices.empty() || !choices[0].is_object() ||
            !choices[0].contains("message"))
            throw LanguageModelError(Kind::invalidAnswer, "the answer has no message");
        const auto& message = choices[0]["message"];
        if (!message.is_object() || !message.contains("content") || !message["content"].is_string())
            throw LanguageModelError(Kind::invalidAnswer, "the message has no text");
        return message["content"].get<std::string>();
    }

    LocalLanguageModel::Settings settings_;
    std::string base_;
    std::string instructions_;
};

// A variable set to nothing counts as unset, so it cannot blank out a value from the settings
// file.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace

std::filesystem::path LocalLanguageModel::Settings::file(const AppPaths& paths) {
    return paths.root / "language-model.json";
}

LocalLanguageModel::Settings LocalLanguageModel::Settings::load(const AppPaths& paths) {
    // Values are layered: built-in defaults, then the file, then the environment, so the last one
    // present wins. A file that is missing or not a JSON object leaves the defaults in place.
    Settings settings;
    std::ifstream in(file(paths), std::ios::binary);
    if (in) {
        std::stringstream content;
        content << in.rdbuf();
        if (auto json = json::parse(content.str()); json && json->is_object()) {
            settings.address = textField(*json, "address");
            settings.model = textField(*json, "model");
            // Zero, negative and non-numeric values are ignored and the default timeout stays. The
            // probe timeout is not read from the file.
            if (auto it = json->find("timeoutSeconds");
                it != json->end() && it->is_number() && it->get<double>() > 0)
                settings.timeoutSeconds = it->get<double>();
        }
    }
    if (auto address = environment("QUILLMERE_LM_ADDRESS"))
        settings.address = *address;
    if (auto model = environment("QUILLMERE_LM_MODEL"))
        settings.model = *model;
    return settings;
}

LocalLanguageModel::LocalLanguageModel(AppPaths paths)
    : settings_([paths = std::move(paths)] { return Settings::load(paths); }) {}

// Wraps the fixed value in the same kind of function the other constructor stores, so the methods
// need not know where settings come from.
LocalLanguageModel::LocalLanguageModel(Settings settings)
    : settings_([settings = std::move(settings)] { return settings; }) {}

std::optional<std::string> LocalLanguageModel::loopbackBase(const std::string& address) {
    CurlUrl url(curl_url());
    // With flags 0 libcurl does not guess a scheme, so an address has to spell out http or https.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    const auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
    auto host = urlPart(url.get(), CURLUPART_HOST);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host)
        return std::nullopt;
    host = lowered(*host);
    // "localhost" is pinned to the IPv4 loopback so that no name service is ever asked.
    if (*host == "localhost")
        host = "127.0.0.1";
    if (!isLoopbackAddress(*host))
        return std::nullopt;
    // Callers append paths such as "/models" to the base, which a query or fragment would swallow,
    // and the rebuilt base has no place for a user name.
    if (urlPart(url.get(), CURLUPART_USER) || urlPart(url.get(), CURLUPART_QUERY) ||
        urlPart(url.get(), CURLUPART_FRAGMENT))
        return std::nullopt;
    auto path = urlPart(url.get(), CURLUPART_PATH).value_or("/");
    // "/" shrinks to nothing and gets "/v1", while "/v1/" becomes "/v1" and "/api/" becomes
    // "/api".
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.empty())
        path = "/v1";
    auto base = *scheme + "://" + *host;
    if (auto port = urlPart(url.get(), CURLUPART_PORT))
        base += ":" + *port;
    return base + path;
}

LanguageModel::Availability LocalLanguageModel::availability() {
    // Read once, so the address, timeout and model name used below belong to the same settings.
    const auto settings = settings_();
    if (settings.address.empty())
        return Availability::unavailable(UnavailableReason::notEnabled);
    const auto base = loopbackBase(settings.address);
    if (!base)
        return Availability::unavailable(UnavailableReason::other);
    try {
        const auto answer = exchange(*base + "/models", std::nullopt, settings.probeTimeoutSeconds);
        if (answer.status != 200)
            return Availability::unavailable(UnavailableReason::modelNotReady);
        const auto models = listedModels(answer);
        // Without a configured model one listed id is enough; with one, the list must contain
        // exactly that id, or the server counts as not ready.
        const bool listed = settings.model.empty() ? !models.empty()
                                                   : std::find(models.begin(), models.end(),
                                                               settings.model) != models.end();
        return listed ? Availability::ready()
                      : Availability::unavailable(UnavailableReason::modelNotReady);
    } catch (const LanguageModelError&) {
        return Availability::unavailable(UnavailableReason::modelNotReady);
    }
}

// Later changes to the settings reach new sessions only, because this one receives its own copy.
std::unique_ptr<LanguageModelSession>
LocalLanguageModel::makeSession(const std::string& instructions) {
    // A missing or refused address fails at the session's first request.
    return std::make_unique<LocalSession>(settings_(), instructions);
}

}  // namespace quillmere
