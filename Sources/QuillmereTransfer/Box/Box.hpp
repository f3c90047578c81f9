#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

struct Card;

/// The hand-over folder, where a library and the devices that send to it meet on disk: the
/// library's card, pairing requests and approvals, one inbox of sealed envelopes per device and
/// one folder of mirror envelopes per device. A plain value that knows the layout; it keeps no
/// state besides the folder's location and takes no lock.
///
/// Several parties work on the folder at once (the router, the receiver's scan, maybe a cloud
/// drive). What keeps them apart is that every file is written whole to a temporary file and then
/// renamed into place, that each party writes only its own files, and that readers skip what they
/// cannot read. Readers never fail; writers pass the file system's error up.
///
/// On Linux no cloud drive keeps files remote: every file counts as local and uploaded.
struct Box {
    std::filesystem::path root;

    /// One envelope file; `isLocal` is false while a cloud download has only been started.
    struct Item {
        std::filesystem::path url;
        bool isLocal = true;
        bool operator==(const Item&) const = default;
    };
    /// Envelopes in a sender's inbox, and how many of them a cloud drive has not uploaded yet.
    struct Outgoing {
        std::int64_t waiting = 0;
        std::int64_t notUploaded = 0;
        bool operator==(const Outgoing&) const = default;
    };
    enum class PairingStatus { none, requested, approved };

    Box() = default;
    explicit Box(std::filesystem::path root) : root(std::move(root)) {}
    bool operator==(const Box&) const = default;

    // Paths. Ids enter them only when they are identity ids (16 lower-case hexadecimal
    // digits); any other id is refused with std::filesystem::filesystem_error
    // (std::errc::invalid_argument), and the readers below give nothing for it.
    std::filesystem::path library(std::string_view libraryID) const;
    std::filesystem::path inbox(std::string_view libraryID, std::string_view senderID) const;
    std::filesystem::path mirror(std::string_view libraryID, std::string_view deviceID) const;
    std::filesystem::path requestFile(std::string_view libraryID, std::string_view senderID) const;
    std::filesystem::path approvedFile(std::string_view libraryID, std::string_view senderID) const;

    // Library side.
    /// Writes "receiver.json" and "README.txt" for the card's library, each only when missing.
    void publish(const Card& card) const;
    /// Cards of the pending pairing requests, in file order; unreadable files are skipped.
    std::vector<Card> requests(std::string_view libraryID) const;
    /// Writes the approval, then deletes the request (a failed delete is ignored).
    void approve(const Card& card, std::string_view libraryID) const;
    void decline(std::string_view senderID, std::string_view libraryID) const;
    /// Removes approval, request, inbox and mirror folder of the device; failures are ignored.
    void revoke(std::string_view senderID, std::string_view libraryID) const;
    std::vector<Item> envelopes(std::string_view libraryID, std::string_view senderID) const;
    static void remove(const std::filesystem::path& file);
    /// Writes mirror/<device>/<generation>-<seq>.qmenv. Throws std::out_of_range for a generation
    /// outside 0…999999 or a sequence outside 0…99999999: their names would not be fifteen
    /// characters, and the device could never fetch or delete them.
    std::filesystem::path putMirror(const std::vector<std::uint8_t>& data,
                                    std::string_view libraryID, std::string_view deviceID,
                                    std::int64_t generation, std::int64_t seq) const;
    std::int64_t pendingMirrors(std::string_view libraryID, std::string_view deviceID) const;
    /// Deletes the device's mirror files whose generation is below `before`.
    void clearMirrors(std::string_view libraryID, std::string_view deviceID,
                      std::int64_t before) const;
    /// The device's mirror files ordered by name.
    std::vector<Item> mirrors(std::string_view libraryID, std::string_view deviceID) const;

    /// The entries of a folder (not hidden) whose extension is exactly `ext`, oldest creation
    /// first, then by name; empty for a missing or unreadable folder.
    static std::vector<std::filesystem::path> files(const std::filesystem::path& folder,
                                                    std::string_view ext);
    /// `files` for a folder below `root`, read without following a symbolic link anywhere below
    /// the root: empty when the folder, or one on the way to it, is a link, is missing or cannot
    /// be read. Entries that are links themselves are listed (reading them fails).
    std::vector<std::filesystem::path> filesInside(const std::filesystem::path& folder,
                                                   std::string_view ext) const;
    /// The first folder on the way from the root to `folder` (itself included) that is a
    /// symbolic link; absent when there is none or the path does not lie below the root.
    std::optional<std::filesystem::path> linkOnTheWay(const std::filesystem::path& folder) const;
    /// Deletes one file below `root` without following a link on the way to it; a link in the
    /// file's own place is removed itself, and a file already gone is no error. Throws
    /// std::filesystem::filesystem_error, also when a folder on the way is a link.
    void removeFile(const std::filesystem::path& file) const;
    /// Whether the file can be read now (always, without a cloud drive).
    static bool ensureLocal(const std::filesystem::path& file);
    /// The bytes of a regular file below `root`, read without following any symbolic link below
    /// it; absent when the file is missing, is a link or not a regular file, cannot be read, or
    /// holds more than `limit` bytes. A file outside `root` is opened without following a link
    /// in its last component.
    std::optional<std::vector<std::uint8_t>> read(const std::filesystem::path& file,
                                                  std::size_t limit = SIZE_MAX) const;
    /// Whether the path names a regular file itself, not a link to one.
    static bool isPlainFile(const std::filesystem::path& file);
    /// The file's creation time, when the file system records one.
    static std::optional<double> creationTime(const std::filesystem::path& file);

    // Pairing and sender side.
    void request(const Card& card, std::string_view libraryID) const;
    PairingStatus status(std::string_view senderID, std::string_view libraryID) const;
    /// Writes an envelope into the sender's inbox under `name`, or under a new lower-case UUID
    /// with ".qmenv"; returns its path.
    std::filesystem::path put(const std::vector<std::uint8_t>& data, std::string_view libraryID,
                              std::string_view senderID,
                              const std::optional<std::string>& name = std::nullopt) const;
    Outgoing outgoing(std::string_view libraryID, std::string_view senderID) const;
    std::vector<std::string> libraryIDs() const;
    std::vector<Card> libraries() const;
    /// `libraries()`, waiting up to `timeout` seconds (checking once a second) for every library
    /// folder's card to become readable. Blocks the calling thread.
    std::vector<Card> waitForLibraries(double timeout) const;

    /// Writes the bytes whole to a temporary file beside `file` and renames it into place,
    /// creating missing folders first. Throws std::filesystem::filesystem_error.
    static void writeAtomically(const std::filesystem::path& file, std::string_view bytes);

    static constexpr std::string_view readmeText =
        "このフォルダは Quillmere "
        "が、ほかの機器で録った音声を、文字起こしをする機器に受け渡すのに使"
        "います。\n"
        "中身は受け取る機器の鍵で暗号化してあり、Quillmere 以外では開けません。取り込みが済んだもの"
        "は自動で消えます。\n"
        "フォルダごと消すと、機器の登録がやり直しになります。\n";
};

std::string_view toRaw(Box::PairingStatus status);
template <class E> std::optional<E> fromRaw(std::string_view raw);
template <> std::optional<Box::PairingStatus> fromRaw<Box::PairingStatus>(std::string_view raw);

}  // namespace quillmere
