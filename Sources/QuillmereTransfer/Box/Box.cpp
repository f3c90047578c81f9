#include "QuillmereTransfer/Box/Box.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/UUID.hpp"
#include "QuillmereCore/Text/Numbers.hpp"
#include "QuillmereCore/Text/Text.hpp"
#include "QuillmereTransfer/Basics/AtomicFile.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"

namespace quillmere {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view envelopeExt = "qmenv";

fs::path sub(const fs::path& folder, std::string_view name) { return folder / std::string(name); }

/// Ids become folder and file names: only the 16 lower-case hexadecimal digits of a card's id
/// may, so that no id can lead out of its folder ("../x") or name a whole folder ("").
std::string_view checkedID(std::string_view id) {
    if (!Card::isID(id))
        throw fs::filesystem_error("not an identity id: \"" + std::string(id) + "\"",
                                   std::make_error_code(std::errc::invalid_argument));
    return id;
}

bool areIDs(std::string_view a, std::string_view b) { return Card::isID(a) && Card::isID(b); }

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void removeAllQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

/// Card files are small; a larger file in their place is not a card.
constexpr std::size_t maxCardFile = 65'536;

/// The card in a file, when the file is there, local, decodes as a card, names the id that its
/// place in the folder says (`expectedID`) and carries a key that can be used.
std::optional<Card> readCard(const Box& box, const fs::path& file, std::string_view expectedID) {
    if (!Box::ensureLocal(file))
        return std::nullopt;
    const auto bytes = box.read(file, maxCardFile);
    if (!bytes)
        return std::nullopt;
    try {
        Card card = JSONDecoder::decode<Card>(ByteView(*bytes));
        if (card.id != expectedID || !Card::isID(card.id) || !card.hasUsableKey())
            return std::nullopt;
        return card;
    } catch (...) {
        return std::nullopt;
    }
}

/// Closes a descriptor when it goes away.
struct FdGuard {
    int fd = -1;
    explicit FdGuard(int fd) : fd(fd) {}
    FdGuard(FdGuard&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    FdGuard& operator=(FdGuard&&) = delete;
    ~FdGuard() {
        if (fd >= 0)
            ::close(fd);
    }
};

/// The path as a plain name: "box/" and "box" are the same folder.
fs::path plainPath(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    return normal.has_filename() || !normal.has_parent_path() ? normal : normal.parent_path();
}

/// The part of `file` below `root`, one name per component; absent when `file` does not lie
/// below `root` or takes a "." or ".." step.
std::optional<std::vector<std::string>> componentsBelow(const fs::path& root,
                                                        const fs::path& file) {
    const fs::path relative = plainPath(file).lexically_relative(plainPath(root));
    if (relative.empty())
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "..")
            return std::nullopt;
        names.push_back(name);
    }
    return names;
}

/// Opens `folder` as a directory: the root as it is (it may be a link into a cloud drive), every
/// step below it without following a link. -1, with errno set, when a step is missing, is a
/// link or no folder, or `folder` lies neither at nor below the root. The caller closes it.
int openFolderBelow(const fs::path& root, const fs::path& folder) {
    std::vector<std::string> names;
    if (plainPath(folder).lexically_relative(plainPath(root)) != ".") {
        auto below = componentsBelow(root, folder);
        if (!below) {
            errno = EINVAL;
            return -1;
        }
        names = std::move(*below);
    }
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& name : names) {
        if (dir < 0)
            break;
        const int next =
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(dir);
        dir = next;
        errno = error;
    }
    return dir;
}

/// Closes a directory stream when it goes away.
struct DirClose {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

/// Paths of a listing, oldest creation first, then by name.
struct Listed {
    fs::path path;
    double created;
    std::string name;
};

std::vector<fs::path> inListingOrder(std::vector<Listed> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) {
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

/// Whether a listed name is one `files` gives for `ext`: not hidden, and ending in exactly
/// "." + `ext`.
bool listedName(const std::string& name, std::string_view ext) {
    return !name.empty() && name.front() != '.' &&
           fs::path(name).extension().string() == "." + std::string(ext);
}

/// The creation time of an entry; with `AT_SYMLINK_NOFOLLOW` none for a link, which is never
/// looked through.
std::optional<double> birthTime(int dir, const char* name, int flags) {
    struct statx info {};
    if (::statx(dir, name, flags, STATX_BTIME | STATX_TYPE, &info) != 0 ||
        !(info.stx_mask & STATX_BTIME) || S_ISLNK(info.stx_mode))
        return std::nullopt;
    return static_cast<double>(info.stx_btime.tv_sec) +
           static_cast<double>(info.stx_btime.tv_nsec) / 1e9;
}

/// Refuses to write through a symbolic link below the root: a link planted in place of one of
/// the folder's own folders would otherwise take the file somewhere else.
void refuseLinks(const fs::path& root, const fs::path& file) {
    const auto names = componentsBelow(root, file);
    if (!names)
        throw fs::filesystem_error("not inside the hand-over folder", file,
                                   std::make_error_code(std::errc::invalid_argument));
    fs::path path = root;
    for (const auto& name : *names) {
        path /= name;
        std::error_code ec;
        const auto type = fs::symlink_status(path, ec).type();
        if (type == fs::file_type::not_found)
            return;
        if (type == fs::file_type::symlink)
            throw fs::filesystem_error(
                "a symbolic link stands in the hand-over folder", path,
                std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
}

/// Deletes a file or folder (with everything in it) of the hand-over folder, ignoring failures,
/// unless a folder on the way to it is a link: a planted link would lead the delete elsewhere.
/// A link in the entry's own place is removed itself, never what it points at.
void removeInside(const fs::path& root, const fs::path& path, bool withContents) {
    try {
        refuseLinks(root, path.parent_path());
    } catch (const fs::filesystem_error&) {
        return;
    }
    if (withContents)
        removeAllQuietly(path);
    else
        removeQuietly(path);
}

void writeInside(const fs::path& root, const fs::path& file, std::string_view bytes) {
    refuseLinks(root, file);
    Box::writeAtomically(file, bytes);
}

void writeCard(const fs::path& root, const fs::path& file, const Card& card) {
    writeInside(root, file, JSONEncoder::box().encode(card));
}

}  // namespace

// ---- paths ----

fs::path Box::library(std::string_view libraryID) const {
    return sub(root / "libraries", checkedID(libraryID));
}
fs::path Box::inbox(std::string_view libraryID, std::string_view senderID) const {
    return sub(library(libraryID) / "inbox", checkedID(senderID));
}
fs::path Box::mirror(std::string_view libraryID, std::string_view deviceID) const {
    return sub(library(libraryID) / "mirror", checkedID(deviceID));
}
fs::path Box::requestFile(std::string_view libraryID, std::string_view senderID) const {
    return sub(library(libraryID) / "requests", std::string(checkedID(senderID)) + ".json");
}
fs::path Box::approvedFile(std::string_view libraryID, std::string_view senderID) const {
    return sub(library(libraryID) / "approved", std::string(checkedID(senderID)) + ".json");
}

// ---- reading without links ----

std::optional<std::vector<std::uint8_t>> Box::read(const fs::path& file, std::size_t limit) const {
    // The root may itself be a link (a folder inside a cloud drive); below it every step is
    // opened without following one, so a planted link cannot make the folder serve or read a
    // file from elsewhere. A FIFO or device in a file's place is not waited on either.
    const auto names = componentsBelow(root, file);
    int dir = AT_FDCWD;
    std::optional<FdGuard> rootGuard;
    std::vector<std::string> steps;
    std::string last;
    if (names) {
        rootGuard.emplace(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (rootGuard->fd < 0)
            return std::nullopt;
        dir = rootGuard->fd;
        steps.assign(names->begin(), names->end() - 1);
        last = names->back();
    } else {
        last = file.string();
    }
    std::vector<FdGuard> opened;
    opened.reserve(steps.size());
    for (const auto& step : steps) {
        const int fd = ::openat(dir, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        opened.emplace_back(fd);
        dir = fd;
    }
    FdGuard in(::openat(dir, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > limit)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        if (bytes.size() + static_cast<std::size_t>(n) > limit)
            return std::nullopt;  // grew past the limit while being read
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

bool Box::isPlainFile(const fs::path& file) {
    std::error_code ec;
    return fs::symlink_status(file, ec).type() == fs::file_type::regular;
}

// ---- files ----

void Box::writeAtomically(const fs::path& file, std::string_view bytes) {
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    writeFileAtomically(file, bytes);
}

std::optional<double> Box::creationTime(const fs::path& file) {
    return birthTime(AT_FDCWD, file.c_str(), 0);
}

std::vector<fs::path> Box::files(const fs::path& folder, std::string_view ext) {
    std::vector<Listed> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return {};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!listedName(name, ext))
            continue;
        entries.push_back(
            {path, creationTime(path).value_or(Date::distantPast().secondsSince1970), name});
    }
    return inListingOrder(std::move(entries));
}

std::vector<fs::path> Box::filesInside(const fs::path& folder, std::string_view ext) const {
    const int fd = openFolderBelow(root, folder);
    if (fd < 0)
        return {};
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return {};
    }
    std::vector<Listed> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!listedName(name, ext))
            continue;
        // Timed where it was listed, never through a link standing in the entry's place.
        const auto created = birthTime(::dirfd(dir.get()), entry->d_name, AT_SYMLINK_NOFOLLOW);
        entries.push_back(
            {folder / name, created.value_or(Date::distantPast().secondsSince1970), name});
    }
    return inListingOrder(std::move(entries));
}

std::optional<fs::path> Box::linkOnTheWay(const fs::path& folder) const {
    const auto names = componentsBelow(root, folder);
    if (!names)
        return std::nullopt;
    fs::path path = root;
    for (const auto& name : *names) {
        path /= name;
        std::error_code ec;
        const auto type = fs::symlink_status(path, ec).type();
        if (type == fs::file_type::symlink)
            return path;
        if (type != fs::file_type::directory)
            return std::nullopt;
    }
    return std::nullopt;
}

void Box::removeFile(const fs::path& file) const {
    const int dir = openFolderBelow(root, file.parent_path());
    if (dir < 0)
        throw fs::filesystem_error("cannot remove file", file,
                                   std::error_code(errno, std::generic_category()));
    const int result = ::unlinkat(dir, file.filename().c_str(), 0);
    const int error = errno;
    ::close(dir);
    if (result != 0 && error != ENOENT)
        throw fs::filesystem_error("cannot remove file", file,
                                   std::error_code(error, std::generic_category()));
}

bool Box::ensureLocal(const fs::path&) { return true; }

void Box::remove(const fs::path& file) {
    std::error_code ec;
    if (!fs::remove(file, ec) && !ec)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec)
        throw fs::filesystem_error("cannot remove file", file, ec);
}

// ---- envelopes and mirrors ----

std::vector<Box::Item> Box::envelopes(std::string_view libraryID, std::string_view senderID) const {
    if (!areIDs(libraryID, senderID))
        return {};
    std::vector<Item> items;
    for (auto& path : filesInside(inbox(libraryID, senderID), envelopeExt)) {
        const bool local = ensureLocal(path);
        items.push_back({std::move(path), local});
    }
    return items;
}

fs::path Box::put(const std::vector<std::uint8_t>& data, std::string_view libraryID,
                  std::string_view senderID, const std::optional<std::string>& name) const {
    const std::string fileName =
        name ? *name : text::lowercased(UUID::random().string()) + "." + std::string(envelopeExt);
    const fs::path file = inbox(libraryID, senderID) / fileName;
    writeInside(root, file,
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return file;
}

Box::Outgoing Box::outgoing(std::string_view libraryID, std::string_view senderID) const {
    if (!areIDs(libraryID, senderID))
        return {};
    // Without a cloud drive nothing waits for an upload.
    return {static_cast<std::int64_t>(filesInside(inbox(libraryID, senderID), envelopeExt).size()),
            0};
}

fs::path Box::putMirror(const std::vector<std::uint8_t>& data, std::string_view libraryID,
                        std::string_view deviceID, std::int64_t generation,
                        std::int64_t seq) const {
    if (generation < 0 || generation > 999999)
        throw std::out_of_range("写しの世代番号が範囲外です: " + std::to_string(generation));
    if (seq < 0 || seq > 99999999)
        throw std::out_of_range("写しの通し番号が範囲外です: " + std::to_string(seq));
    char name[32];
    std::snprintf(name, sizeof name, "%06lld-%08lld.qmenv", static_cast<long long>(generation),
                  static_cast<long long>(seq));
    const fs::path file = mirror(libraryID, deviceID) / name;
    writeInside(root, file,
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return file;
}

std::int64_t Box::pendingMirrors(std::string_view libraryID, std::string_view deviceID) const {
    if (!areIDs(libraryID, deviceID))
        return 0;
    return static_cast<std::int64_t>(filesInside(mirror(libraryID, deviceID), envelopeExt).size());
}

void Box::clearMirrors(std::string_view libraryID, std::string_view deviceID,
                       std::int64_t before) const {
    if (!areIDs(libraryID, deviceID))
        return;
    for (const auto& path : filesInside(mirror(libraryID, deviceID), envelopeExt)) {
        const std::string stem = path.stem().string();
        const auto generation =
            numbers::parseInt64(stem.substr(0, std::min<std::size_t>(6, stem.size())));
        if (!generation || *generation >= before)
            continue;
        removeInside(root, path, false);
    }
}

std::vector<Box::Item> Box::mirrors(std::string_view libraryID, std::string_view deviceID) const {
    if (!areIDs(libraryID, deviceID))
        return {};
    auto paths = filesInside(mirror(libraryID, deviceID), envelopeExt);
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
    if (!areIDs(senderID, libraryID))
        return PairingStatus::none;
    // Only the card files themselves count, not links planted in their place.
    if (isPlainFile(approvedFile(libraryID, senderID)))
        return PairingStatus::approved;
    if (isPlainFile(requestFile(libraryID, senderID)))
        return PairingStatus::requested;
    return PairingStatus::none;
}

void Box::decline(std::string_view senderID, std::string_view libraryID) const {
    if (!areIDs(senderID, libraryID))
        return;
    removeInside(root, requestFile(libraryID, senderID), false);
}

void Box::revoke(std::string_view senderID, std::string_view libraryID) const {
    if (!areIDs(senderID, libraryID))
        return;
    removeInside(root, approvedFile(libraryID, senderID), false);
    removeInside(root, requestFile(libraryID, senderID), false);
    removeInside(root, inbox(libraryID, senderID), true);
    removeInside(root, mirror(libraryID, senderID), true);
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
        if (!Card::isID(name))
            continue;
        std::error_code fileError;
        if (!fs::is_directory(fs::symlink_status(it->path(), fileError)))
            continue;
        if (!fs::exists(it->path() / "receiver.json", fileError))
            continue;
        ids.push_back(name);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// ---- cards ----

void Box::publish(const Card& card) const {
    const fs::path folder = library(card.id);
    refuseLinks(root, folder);
    fs::create_directories(folder);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder / "receiver.json", ec)))
        writeCard(root, folder / "receiver.json", card);
    if (!fs::exists(fs::symlink_status(folder / "README.txt", ec)))
        writeInside(root, folder / "README.txt", readmeText);
}

std::vector<Card> Box::requests(std::string_view libraryID) const {
    if (!Card::isID(libraryID))
        return {};
    std::vector<Card> cards;
    for (const auto& file : filesInside(library(libraryID) / "requests", "json"))
        if (auto card = readCard(*this, file, file.stem().string()))
            cards.push_back(std::move(*card));
    return cards;
}

void Box::approve(const Card& card, std::string_view libraryID) const {
    // The approval is written before the request goes, so the sender is never "none" between.
    writeCard(root, approvedFile(libraryID, card.id), card);
    removeQuietly(requestFile(libraryID, card.id));
}

void Box::request(const Card& card, std::string_view libraryID) const {
    writeCard(root, requestFile(libraryID, card.id), card);
}

std::vector<Card> Box::libraries() const {
    std::vector<Card> cards;
    for (const auto& id : libraryIDs())
        if (auto card = readCard(*this, library(id) / "receiver.json", id))
            cards.push_back(std::move(*card));
    return cards;
}

std::vector<Card> Box::waitForLibraries(double timeout) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, timeout)));
    auto cards = libraries();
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
    return "none";
}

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
