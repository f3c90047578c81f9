/*
 * Keeps a folder of JSON records in step with an in-memory list, and builds and posts reports.
 * Records of earlier runs are collected on the intake thread, then handed one by one to the main
 * executor, where each is saved, the folder is read again and the oldest surplus is deleted. The
 * list and the observers have no lock and rely on staying on the main thread. The folder is the
 * source of truth: a record's kind comes from its file name and its age from the file itself.
 */
#include "QuillmereSupport/ProblemReporter.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereSupport/CrashDiagnostics.hpp"
#include "QuillmereSupport/ReportAddress.hpp"
#include "QuillmereSupport/SystemFacts.hpp"
#include "QuillmereTransfer/Basics/AtomicFile.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/HTTP/HTTPSession.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t keptRecords = 5;

std::string lowercase(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// The first non-empty piece of `id` split at "-", or "crash" when there is none.
std::string kindOf(const std::string& id) {
    std::size_t start = 0;
    while (start <= id.size()) {
        // Without a further "-" the piece runs to the end of the text. For "--hang-1" the pieces
        // at 0 and 1 are empty and the third, from 2 to 6, gives "hang".
        const auto end = std::min(id.find('-', start), id.size());
        if (end > start)
            return id.substr(start, end - start);
        start = end + 1;
    }
    return "crash";
}

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

std::optional<std::string> ProblemReporter::defaultEnvironment(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

ProblemReporter::ProblemReporter(std::string appName, fs::path dir,
                                 std::shared_ptr<MainExecutor> main, Options options)
    : appName_(std::move(appName)), dir_(std::move(dir)), main_(std::move(main)),
      options_(std::move(options)) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    loadPending();
    if (options_.receiveDiagnostics) {
        // Started last, when all members exist and the stored records are loaded, since the thread
        // uses this object.
        intake_ = std::thread([this] { didReceive(CrashDiagnostics::collect(dir_ / "raw")); });
    }
}

ProblemReporter::~ProblemReporter() {
    // The thread calls members of this object, so it must end before they are destroyed.
    if (intake_.joinable())
        intake_.join();
}

void ProblemReporter::loadPending() {
    std::vector<Pending> list;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        const auto& path = entry.path();
        if (path.extension() != ".json")
            continue;
        Pending record;
        record.id = path.stem().string();
        record.kind = kindOf(record.id);
        const auto created = Box::creationTime(path);
        record.at = created ? Date(*created) : options_.clock();
        record.file = path;
        list.push_back(std::move(record));
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Pending& a, const Pending& b) { return a.at > b.at; });
    // Observers hear only of real changes; reading an unchanged folder again stays silent.
    if (list != pending_) {
        pending_ = std::move(list);
        notifyPending();
    }
}

void ProblemReporter::didReceive(const std::vector<Payload>& payloads) {
    for (const auto& payload : payloads) {
        std::string kind;
        // A payload with both sorts of diagnostics is stored once, as a crash; one with neither is
        // dropped.
        if (payload.crashDiagnostics > 0)
            kind = "crash";
        else if (payload.hangDiagnostics > 0)
            kind = "hang";
        else
            continue;
        // A posted task can still be waiting when the reporter is destroyed. The weak pointer has
        // expired by then, so the task does nothing instead of using a dead object. The JSON text
        // is copied into the task because the payloads may be gone before it runs.
        std::weak_ptr<bool> alive = alive_;
        main_->post([this, alive, kind, json = payload.jsonRepresentation] {
            if (alive.lock())
                save(kind, json);
        });
    }
}

void ProblemReporter::save(const std::string& kind, const std::string& json) {
    // The kind goes in front because kindOf() reads it back from there; the random UUID keeps
    // names from colliding.
    const auto name = kind + "-" + lowercase(UUID::random().string()) + ".json";
    try {
        writeFileAtomically(dir_ / name, json, 0600);
    } catch (const std::exception&) {
        // A record that cannot be written is lost; the application goes on.
    }
    loadPending();
    if (pending_.size() > keptRecords) {
        // The list is sorted newest first, so with 7 records those at positions 5 and 6 go. They
        // are copied because discard() erases from pending_ while this loop runs.
        const std::vector<Pending> older(pending_.begin() + keptRecords, pending_.end());
        for (const auto& record : older)
            discard(record);
    }
}

void ProblemReporter::discard(const Pending& record) {
    std::error_code ec;
    // A file that could not be removed leaves the list now but is listed again by the next
    // loadPending().
    fs::remove(record.file, ec);
    const auto before = pending_.size();
    std::erase_if(pending_, [&](const Pending& p) { return p.id == record.id; });
    if (pending_.size() != before)
        notifyPending();
}

int ProblemReporter::addPendingObserver(std::function<void()> observer) {
    // Counting up before use makes the first token 1, and a removed observer's token is not handed
    // out again.
    observers_.emplace(++nextObserver_, std::move(observer));
    return nextObserver_;
}

void ProblemReporter::removePendingObserver(int token) { observers_.erase(token); }

void ProblemReporter::notifyPending() {
    // An observer may remove itself while it runs.
    const auto observers = observers_;
    // An observer added during this round is not in the copy and is first called at the next
    // change.
    for (const auto& [token, observer] : observers)
        observer();
}

std::optional<std::vector<std::uint8_t>> ProblemReporter::diagnostics(const Pending& record) const {
    std::ifstream in(record.file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return bytes;
}

std::optional<std::string> ProblemReporter::endpoint() const {
    // A variable that is set, even to an empty text, takes precedence over the information file.
    std::optional<std::string> base = options_.environment("QUILLMERE_SERVICE_URL");
    if (!base)
        base = options_.info().text("QMServiceURL");
    if (!base)
        return std::nullopt;
    const auto address = *base + "/api/v1/reports";
    if (!ReportAddress::isAllowed(address))
        return std::nullopt;
    return address;
}

Json ProblemReporter::makeReport(const std::string& kind, const std::string& comment,
                                 const std::string& contact,
                                 const std::optional<std::vector<std::uint8_t>>& diagnostics,
                                 const std::map<std::string, std::string>& state) const {
    // Taken once, so that version and build come from the same reading of the information.
    const auto info = options_.info();
    Json report = {
        {"app", appName_},
        {"version", info.givenVersion().value_or("?")},
        {"build", info.build().value_or("?")},
        {"os", SystemFacts::osVersion()},
        {"model", model()},
        {"kind", kind},
        {"comment", comment},
        {"state", Json::object()},
    };
    for (const auto& [key, value] : state)
        report["state"][key] = value;
    if (!isBlank(contact))
        report["contact"] = contact;
    if (diagnostics) {
        const std::string_view text(reinterpret_cast<const char*>(diagnostics->data()),
                                    diagnostics->size());
        // Bytes that do not parse, or that hold a bare value such as 42, are left out without an
        // error; the rest of the report is still built.
        if (auto parsed = json::parse(text); parsed && (parsed->is_object() || parsed->is_array()))
            report["diagnostics"] = std::move(*parsed);
    }
    return report;
}

std::string ProblemReporter::send(const Json& report) const {
    const auto address = endpoint();
    if (!address)
        throw ReportError::noEndpoint();
    const auto text = report.dump();  // compact; throws on text that is not UTF-8
    const HTTPSession session(options_.timeout);
    const auto answer = session.send("POST", *address, {{"Content-Type", "application/json"}},
                                     std::vector<std::uint8_t>(text.begin(), text.end()));
    const auto parsed = json::parse(
        std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
    // A body that is not a JSON object becomes null, so the field checks below fail and the status
    // code decides the message.
    const Json object = parsed && parsed->is_object() ? *parsed : Json();
    // Success needs both status 201 and a text id; a 200 with an id ends as a rejection. The key
    // is checked before it is read because indexing a const Json with a missing key is undefined.
    if (answer.status == 201 && object.is_object() && object.contains("id") &&
        object["id"].is_string())
        return object["id"].get<std::string>();
    if (object.is_object() && object.contains("error") && object["error"].is_string())
        throw ReportError::rejected(object["error"].get<std::string>());
    throw ReportError::rejected("HTTP " + std::to_string(answer.status));
}

std::string ProblemReporter::pretty(const Json& report) {
    try {
        // Invalid UTF-8 is shown as replacement characters here, whereas send() throws on the same
        // report.
        return report.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return {};
    }
}

std::string ProblemReporter::model() { return SystemFacts::hardwareModel(); }

}  // namespace quillmere
