#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/MainExecutor.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmereSupport/AppInfo.hpp"
#include "QuillmereSupport/ReportError.hpp"

namespace quillmere {

/// Keeps the crash and hang records of the application, builds problem reports and feature
/// requests as JSON objects and sends them to the report service. One per process, made on the
/// main thread with the application's name and the "reports" folder of its data root, and used
/// there: every member but `didReceive` belongs to the main thread. `send` blocks while the request
/// runs and touches no state, so the window calls it from a worker thread.
class ProblemReporter {
public:
    /// One stored record of the pending folder.
    struct Pending {
        std::string id;    // the file name without ".json"
        std::string kind;  // "crash" or "hang" for the files the reporter writes
        Date at;           // the file's creation time; the time of loading when none is known
        std::filesystem::path file;
        bool operator==(const Pending&) const = default;
    };

    /// One diagnostics payload as the crash and hang diagnostics deliver it: its lists of crash and
    /// hang diagnostics and its JSON text, which is stored byte for byte.
    struct Payload {
        std::size_t crashDiagnostics = 0;
        std::size_t hangDiagnostics = 0;
        std::string jsonRepresentation;
    };

    struct Options {
        /// Whether the reporter takes in the records the crash and hang diagnostics left in
        /// `dir / "raw"` (the applications say yes; tests decide).
        bool receiveDiagnostics = true;
        /// The information file (version texts and "QMServiceURL").
        std::function<AppInfo()> info = [] { return AppInfo::load(AppInfo::besideProgram()); };
        /// The environment (for `QUILLMERE_SERVICE_URL`); absent when a variable is unset.
        std::function<std::optional<std::string>(const char*)> environment = defaultEnvironment;
        std::function<Date()> clock = &Date::now;
        /// Seconds a send may take in all.
        double timeout = 30;
    };

    /// Creates `dir` with its parents, loads the pending list and, when asked, starts taking in the
    /// diagnostics of earlier runs on a thread of its own (their saves come back through `main`).
    ProblemReporter(std::string appName, std::filesystem::path dir,
                    std::shared_ptr<MainExecutor> main, Options options);
    ProblemReporter(std::string appName, std::filesystem::path dir,
                    std::shared_ptr<MainExecutor> main)
        : ProblemReporter(std::move(appName), std::move(dir), std::move(main), Options()) {}
    ProblemReporter(const ProblemReporter&) = delete;
    ProblemReporter& operator=(const ProblemReporter&) = delete;
    ~ProblemReporter();

    const std::string& appName() const { return appName_; }
    const std::filesystem::path& dir() const { return dir_; }
    /// The stored records, newest first.
    const std::vector<Pending>& pending() const { return pending_; }
    /// Calls `observer` on the main thread whenever `pending` changed, until it is removed with
    /// the returned token.
    int addPendingObserver(std::function<void()> observer);
    void removePendingObserver(int token);

    /// The report object: app, version, build, os, model, kind, comment, state; contact when it is
    /// not blank (spaces and tabs); diagnostics when the bytes parse as a JSON object or array.
    Json makeReport(const std::string& kind, const std::string& comment, const std::string& contact,
                    const std::optional<std::vector<std::uint8_t>>& diagnostics,
                    const std::map<std::string, std::string>& state) const;
    /// POSTs the report as compact JSON to the endpoint and returns the service's id. Throws
    /// `ReportError` (no endpoint, refused) or the HTTP client's own `HTTPError`.
    std::string send(const Json& report) const;
    /// Deletes the record's file (a failure is ignored) and takes it out of `pending`.
    void discard(const Pending& record);
    /// The record file's bytes; absent when it cannot be read.
    std::optional<std::vector<std::uint8_t>> diagnostics(const Pending& record) const;
    /// The service's base address followed by "/api/v1/reports", worked out on every call; absent
    /// without a base address, or when it is neither https nor http to this computer.
    std::optional<std::string> endpoint() const;

    /// The report indented with sorted keys, for showing to the user.
    static std::string pretty(const Json& report);
    /// The computer's model.
    static std::string model();

    /// Takes in payloads of the crash and hang diagnostics, on any thread: each with crash
    /// diagnostics is saved as "crash", else each with hang diagnostics as "hang", on the main
    /// thread.
    void didReceive(const std::vector<Payload>& payloads);

    static std::optional<std::string> defaultEnvironment(const char* name);

private:
    void loadPending();
    void save(const std::string& kind, const std::string& json);
    void notifyPending();

    std::string appName_;
    std::filesystem::path dir_;
    std::shared_ptr<MainExecutor> main_;
    Options options_;
    std::vector<Pending> pending_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::thread intake_;
};

}  // namespace quillmere
