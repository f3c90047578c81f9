#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmerePipeline/Language/LanguageModel.hpp"

namespace quillmere {

/// The language model on Linux: a model server on this computer that speaks the OpenAI-compatible
/// chat-completions API (llama.cpp's server, Ollama, LM Studio, vLLM), reached with libcurl. Only
/// loopback addresses are accepted, so no text leaves the machine; proxies and redirects are never
/// followed. Guided requests send their schema as a JSON Schema and check the answer against it.
class LocalLanguageModel : public LanguageModel {
public:
    struct Settings {
        /// The server's base address, "http://127.0.0.1:8080" or "http://[::1]:11434/v1"; "/v1"
        /// is added when the address has no path. Empty: no server is set up.
        std::string address;
        /// The model the server is asked for; empty: the first model the server lists.
        std::string model;
        /// The longest a request may wait with nothing arriving; the server sends its answer only
        /// when it is complete, and models on a CPU are slow.
        double timeoutSeconds = 600;
        /// The same for the availability check's request of the server's model list.
        double probeTimeoutSeconds = 3;

        /// "language-model.json" in the data root: {"address": …, "model": …, "timeoutSeconds":
        /// …}; a missing or unreadable file gives no address. `QUILLMERE_LM_ADDRESS` and
        /// `QUILLMERE_LM_MODEL`, when set, take the place of the file's values.
        static Settings load(const AppPaths& paths);
        static std::filesystem::path file(const AppPaths& paths);

        bool operator==(const Settings&) const = default;
    };

    /// Reads the settings of the data root anew for every availability check and session, so a
    /// server set up while the application runs is used at once.
    explicit LocalLanguageModel(AppPaths paths);
    /// Fixed settings (tests).
    explicit LocalLanguageModel(Settings settings);

    Availability availability() override;
    std::unique_ptr<LanguageModelSession> makeSession(const std::string& instructions) override;

    /// The base address ending without "/" when the address is http(s) to 127.0.0.0/8, ::1 or
    /// "localhost"; absent for anything else.
    static std::optional<std::string> loopbackBase(const std::string& address);

private:
    std::function<Settings()> settings_;
};

}  // namespace quillmere
