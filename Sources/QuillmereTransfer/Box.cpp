/*
 * Exchanges cards and envelopes between devices through plain files under root/libraries, with one
 * folder per library id. Each call works from what is on disk at that moment, and the path helpers
 * at the top decide where everything lies. Pairing state is simply which card files exist:
 * request() writes one, approve() replaces it with an approval, and decline() and revoke() delete.
 * Envelopes are listed by creation time, while mirrors carry their order in their names. A library
 * becomes visible to libraryIDs() once publish() has written its receiver.json.
 */
#include "QuillmereTransfer/Box.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QuillmereCore/Date.hpp"
#include "QuillmereCore/Numbers.hpp"
#include "QuillmereCore/Text.hpp"
#include "QuillmereCore/UUID.hpp"
#include "QuillmereTransfer/AtomicFile.hpp"
#include "QuillmereTransfer/Card.hpp"
#include "QuillmereTransfer/JSONCoding.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view envelopeExt = "qmenv";

fs::path sub(const fs::path& folder, std::string_view name) { return folder / std::string(name); }

// Failures are dropped, and a path that is already gone counts as done, so callers need not check
// first.
void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void removeAllQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

/// The card in a file, when the file is there, local and decodes as a card.
std::optional<Card> readCard(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || !Box::ensureLocal(file))
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Whatever the decoder throws becomes an absent card, so one broken file does not stop the
    // listing of the others.
    try {
        return JSONDecoder::decode<Card>(text);
    } catch (...) {
        return std::nullopt;
    }
}

void writeCard(const fs::path& file, const Card& card) {
    Box::writeAtomically(file, JSONEncoder::box().encode(card));
}

}  // namespace

// ---- paths ----

fs::path Box::library(std::string_view libraryID) const {
    return sub(root / "libraries", libraryID);
}
fs::path Box::inbox(std::string_view libraryID, std::string_view senderID) const {
    return sub(library(libraryID) / "inbox", senderID);
}
fs::path Box::mirror(std::string_view libraryID, std::string_view deviceID) const {
    return sub(library(libraryID) / "mirror", deviceID);
}
fs::path Box::requestFile(std::string_view libraryID, std::string_view senderID) const {
    return sub(library(libraryID) / "requests", std::string(senderID) + ".json");
}
fs::path Box::approvedFile(std::string_view libraryID, std::string_view senderID) const {
    return sub(library(libraryID) / "approved", std::string(senderID) + ".json");
}

// ---- files ----

void Box::writeAtomically(const fs::path& file, std::string_view bytes) {
    // A bare file name has an empty parent, so there is no folder to make. Otherwise missing
    // folders are created here, which is how a sender's inbox comes into being with its first
    // envelope.
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    writeFileAtomically(file, bytes);
}

std::optional<double> Box::creationTime(const fs::path& file) {
    struct statx info {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &info) != 0)
        return std::nullopt;
    // statx can succeed on a file system that records no birth time; the returned mask tells
    // whether the field was filled in.
    if (!(info.stx_mask & STATX_BTIME))
        return std::nullopt;
    return static_cast<double>(info.stx_btime.tv_sec) +
           static_cast<double>(info.stx_btime.tv_nsec) / 1e9;
}

// Lists the files with one extension, oldest first. A folder that is missing or cannot be opened
// gives an empty list, the same as an empty folder.
std::vector<fs::path> Box::files(const fs::path& folder, std::string_view ext) {
    // The sort keys are read once per file and kept, so sorting makes no file system calls and the
    // keys cannot change halfway through.
    struct Entry {
        fs::path path;
        double created;
        std::string name;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return {};
    const std::string wanted = "." + std::string(ext);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // An error in the middle of the walk ends it; the entries gathered so far are still
        // returned.
        if (ec)
            break;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (name.empty() || name.front() == '.')
            continue;
        // The match is exact and includes case: for "qmenv", "a.qmenv" is taken, but "a.QMENV" and
        // "a.qmenv.tmp" are not.
        if (path.extension().string() != wanted)
            continue;
        // Files without a known creation time all get the same stand-by date, so among themselves
        // they are ordered by name.
        entries.push_back(
            {path, creationTime(path).value_or(Date::distantPast().secondsSince1970), name});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Equal times fall back to the name, which keeps the result independent of the order in
        // which the directory yields its entries.
        if (a.created != b.created)
            return a.created < b.created;
        return a.name < b.name;
    });
    std::vector<fs::path> result;
    result.reserve(entries.size());
    for (auto& e : entries)
        result.push_back(std::move(e.path));
    return result;
}

// Nothing has to be fetched here, so every file counts as local and the items of envelopes() and
// mirrors() carry true.
bool Box::ensureLocal(const fs::path&) { return true; }

void Box::remove(const fs::path& file) {
    std::error_code ec;
    // fs::remove returns false without an error when nothing was there. That case is turned into
    // an error, so here, unlike in removeQuietly(), a missing file throws.
    if (!fs::remove(file, ec) && !ec)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec)
        throw fs::filesystem_error("cannot remove file", file, ec);
}

// ---- envelopes and mirrors ----

std::vector<Box::Item> Box::envelopes(std::string_view libraryID, std::string_view senderID) const {
    std::vector<Item> items;
    for (auto& path : files(inbox(libraryID, senderID), envelopeExt)) {
        // Asked before the path is moved into the item, because its value cannot be relied on
        // afterwards.
        const bool local = ensureLocal(path);
        items.push_back({std::move(path), local});
    }
    return items;
}

fs::path Box::put(const std::vector<std::uint8_t>& data, std::string_view libraryID,
                  std::string_view senderID, const std::optional<std::string>& name) const {
    // A random name keeps envelopes from colliding. A name that is passed in gets no extension
    // added, so it must already end in ".qmenv" for envelopes() and outgoing() to see it.
    const std::string fileName =
        name ? *name : text::lowercased(UUID::random().string()) + "." + std::string(envelopeExt);
    const fs::path file = inbox(libraryID, senderID) / fileName;
    writeAtomically(file,
                    std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return file;
}

Box::Outgoing Box::outgoing(std::string_view libraryID, std::string_view senderID) const {
    // Without a cloud drive nothing waits for an upload.
    return {static_cast<std::int64_t>(files(inbox(libraryID, senderID), envelopeExt).size()), 0};
}

fs::path Box::putMirror(const std::vector<std::uint8_t>& data, std::string_view libraryID,
                        std::string_view deviceID, std::int64_t generation,
                        std::int64_t seq) const {
    // The limits are the largest numbers that fit the six and eight digits of the file name. A
    // longer number would break the name order that mirrors() sorts by and the prefix that
    // clearMirrors() reads.
    if (generation < 0 || generation > 999999)
        throw std::out_of_range("写しの世代番号が範囲外です: " + std::to_string(generation));
    if (seq < 0 || seq > 99999999)
        throw std::out_of_range("写しの通し番号が範囲外です: " + std::to_string(seq));
    char name[32];
    // Generation 3 with seq 42 becomes "000003-00000042.qmenv", 21 characters and the terminator,
    // which fits the buffer.
    std::snprintf(name, sizeof name, "%06lld-%08lld.qmenv", static_cast<long long>(generation),
                  static_cast<long long>(seq));
    const fs::path file = mirror(libraryID, deviceID) / name;
    writeAtomically(file,
                    std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return file;
}

std::int64_t Box::pendingMirrors(std::string_view libraryID, std::string_view deviceID) const {
    return static_cast<std::int64_t>(files(mirror(libraryID, deviceID), envelopeExt).size());
}

void Box::clearMirrors(std::string_view libraryID, std::string_view deviceID,
                       std::int64_t before) const {
    // Deletes the mirrors of generations below `before`: with 4, "000003-00000042.qmenv" goes and
    // "000004-00000000.qmenv" stays. A file whose first six characters are not a number is left
    // alone.
    for (const auto& path : files(mirror(libraryID, deviceID), envelopeExt)) {
        const std::string stem = path.stem().string();
        const auto generation =
            numbers::parseInt64(stem.substr(0, std::min<std::size_t>(6, stem.size())));
        if (!generation || *generation >= before)
            continue;
        removeQuietly(path);
    }
}

std::vector<Box::Item> Box::mirrors(std::string_view libraryID, std::string_view deviceID) const {
    auto paths = files(mirror(libraryID, deviceID), envelopeExt);
    // files() orders by creation time, which need not follow the numbering. The zero-padded names
    // sort as text by generation and then by seq, so this restores the numbered order.
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    std::vector<Item> items;
    for (auto& path : paths) {
        const bool local = ensureLocal(path);
        items.push_back({std::move(path), local});
    }
    return items;
}

// ---- pairing ----

Box::PairingStatus Box::status(std::string_view senderID, std::string_view libraryID) const {
    std::error_code ec;
    // The approval is looked at first because both files exist for a moment during approve(), and
    // the sender must already count as approved then.
    if (fs::exists(approvedFile(libraryID, senderID), ec))
        return PairingStatus::approved;
    if (fs::exists(requestFile(libraryID, senderID), ec))
        return PairingStatus::requested;
    return PairingStatus::none;
}

// Only the request goes; an existing approval stays in force. A sender without one is back at none
// and can ask again.
void Box::decline(std::string_view senderID, std::string_view libraryID) const {
    removeQuietly(requestFile(libraryID, senderID));
}

// Both cards go before the folders, so status() stops reporting the pairing before the envelopes
// and mirrors are deleted with everything in them.
void Box::revoke(std::string_view senderID, std::string_view libraryID) const {
    removeQuietly(approvedFile(libraryID, senderID));
    removeQuietly(requestFile(libraryID, senderID));
    removeAllQuietly(inbox(libraryID, senderID));
    removeAllQuietly(mirror(libraryID, senderID));
}

std::vector<std::string> Box::libraryIDs() const {
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(root / "libraries", ec);
    if (ec)
        return {};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.')
            continue;
        // A check that fails on one entry counts as a no and skips just that entry, without
        // touching the walk's own error code.
        std::error_code fileError;
        if (!fs::is_directory(it->path(), fileError))
            continue;
        // A folder without a receiver.json is not yet a library, for instance while publish() is
        // between making the folder and writing the card.
        if (!fs::exists(it->path() / "receiver.json", fileError))
            continue;
        ids.push_back(name);
    }
    // Directory order is unspecified; sorting gives callers, libraries() among them, a stable
    // order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// ---- cards ----

void Box::publish(const Card& card) const {
    const fs::path folder = library(card.id);
    fs::create_directories(folder);
    std::error_code ec;
    // Existing files are left as they are, so publishing again is harmless, but a changed card
    // with the same id does not replace the first one.
    if (!fs::exists(folder / "receiver.json", ec))
        writeCard(folder / "receiver.json", card);
    if (!fs::exists(folder / "README.txt", ec))
        writeAtomically(folder / "README.txt", readmeText);
}

// The oldest request comes first, as files() orders them; files that do not decode as a card are
// left out.
std::vector<Card> Box::requests(std::string_view libraryID) const {
    std::vector<Card> cards;
    for (const auto& file : files(library(libraryID) / "requests", "json"))
        if (auto card = readCard(file))
            cards.push_back(std::move(*card));
    return cards;
}

void Box::approve(const Card& card, std::string_view libraryID) const {
    // The approval is written before the request goes, so the sender is never "none" between.
    writeCard(approvedFile(libraryID, card.id), card);
    removeQuietly(requestFile(libraryID, card.id));
}

// An approval is not consulted: an approved sender who asks again still reads as approved in
// status(), yet appears in requests().
void Box::request(const Card& card, std::string_view libraryID) const {
    writeCard(requestFile(libraryID, card.id), card);
}

std::vector<Card> Box::libraries() const {
    std::vector<Card> cards;
    for (const auto& id : libraryIDs())
        if (auto card = readCard(library(id) / "receiver.json"))
            cards.push_back(std::move(*card));
    return cards;
}

// Waits for library cards that exist but cannot be read yet. The deadline uses the steady clock,
// so setting the system time does not shift it, and a negative timeout counts as zero.
std::vector<Card> Box::waitForLibraries(double timeout) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, timeout)));
    auto cards = libraries();
    // Fewer cards than ids means that some receiver.json did not decode. With no libraries at all,
    // 0 < 0 ends the wait at once. The deadline is tested before each one-second sleep, so a
    // timeout of 2.5 can take about 3 seconds.
    while (cards.size() < libraryIDs().size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cards = libraries();
    }
    return cards;
}

std::string_view toRaw(Box::PairingStatus status) {
    switch (status) {
    case Box::PairingStatus::none:
        return "none";
    case Box::PairingStatus::requested:
        return "requested";
    case Box::PairingStatus::approved:
        return "approved";
    }
    // Reached only for a value outside the enumerators.
    return "none";
}

// The inverse of toRaw(), matching exactly. Unknown text gives nullopt rather than none, so a
// caller can tell a bad value from an unpaired sender.
template <> std::optional<Box::PairingStatus> fromRaw<Box::PairingStatus>(std::string_view raw) {
    if (raw == "none")
        return Box::PairingStatus::none;
    if (raw == "requested")
        return Box::PairingStatus::requested;
    if (raw == "approved")
        return Box::PairingStatus::approved;
    return std::nullopt;
}

}  // namespace quillmere
