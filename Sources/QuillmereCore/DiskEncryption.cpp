/*
 * Tells whether a folder's data is encrypted by following it down to its devices. `isEncrypted`
 * finds the mount that holds the folder, turns its device number or source into a folder of the
 * block-device tree, and `deviceEncrypted` searches from there through the devices underneath. An
 * empty result means unknown and is kept apart from false throughout.
 */
#include "QuillmereCore/DiskEncryption.hpp"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace quillmere {

namespace {

namespace fs = std::filesystem;

// A file that is missing or unreadable gives an empty line, so callers can probe attributes that
// many devices do not have.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The fields are views into `line`, which must outlive them. Runs of spaces produce no empty
// fields.
std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

/// Whether `folder` is `mountPoint` or lies below it, comparing whole path components.
bool isUnder(const std::string& folder, const std::string& mountPoint) {
    // The root needs its own case: in "/home" the character after the "/" prefix is "h", so the
    // test below would refuse it.
    if (mountPoint == "/")
        return startsWith(folder, "/");
    // The character after the prefix keeps "/mnt/database" out of "/mnt/data": at index 9 it has
    // "b", not "/".
    return folder == mountPoint ||
           (startsWith(folder, mountPoint) && folder[mountPoint.size()] == '/');
}

// A stack of devices deeper than this is a loop in a broken tree, not a real disk.
constexpr int maxDepth = 16;

}  // namespace

DiskEncryption::DiskEncryption(fs::path procRoot, fs::path sysRoot)
    : proc_(std::move(procRoot)), sys_(std::move(sysRoot)) {}

std::string DiskEncryption::unescape(std::string_view field) {
    std::string out;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            // Skips the three digits; the loop's own increment passes the backslash.
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

std::optional<DiskEncryption::Mount> DiskEncryption::parseMountLine(std::string_view line) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    auto fields = splitSpaces(line);
    std::size_t separator = 0;
    // The number of optional fields from index 6 on varies, so the lone "-" has to be searched
    // for. In the line above it is field 7, which puts the file system at 8 and the source at 9.
    for (std::size_t i = 6; i < fields.size(); ++i) {
        if (fields[i] == "-") {
            separator = i;
            break;
        }
    }
    if (separator == 0 || fields.size() < separator + 3)
        return std::nullopt;
    Mount mount;
    mount.device = std::string(fields[2]);
    mount.mountPoint = unescape(fields[4]);
    mount.fileSystem = std::string(fields[separator + 1]);
    mount.source = unescape(fields[separator + 2]);
    if (mount.device.find(':') == std::string::npos || mount.mountPoint.empty())
        return std::nullopt;
    return mount;
}

std::optional<DiskEncryption::Mount> DiskEncryption::mountOf(const fs::path& folder) const {
    std::error_code error;
    // Mount points are real paths, so symbolic links are resolved first. The weak form also
    // accepts a folder whose last parts do not exist yet.
    fs::path resolved = fs::weakly_canonical(folder, error);
    if (error)
        resolved = folder.lexically_normal();
    const std::string path = resolved.string();

    std::ifstream in(proc_ / "self" / "mountinfo");
    if (!in)
        return std::nullopt;
    std::optional<Mount> best;
    std::string line;
    // The last, longest matching mount is the one in effect: later mounts cover earlier ones.
    while (std::getline(in, line)) {
        auto mount = parseMountLine(line);
        if (!mount || !isUnder(path, mount->mountPoint))
            continue;
        if (!best || mount->mountPoint.size() >= best->mountPoint.size())
            best = mount;
    }
    return best;
}

std::optional<bool> DiskEncryption::deviceEncrypted(const fs::path& deviceFolder, int depth) const {
    std::error_code error;
    if (depth > maxDepth || !fs::is_directory(deviceFolder, error))
        return std::nullopt;
    if (startsWith(firstLine(deviceFolder / "dm" / "uuid"), "CRYPT-"))
        return true;
    // A partition has no slaves of its own: the disk it belongs to does (a partition of a mapped
    // device), so look at the parent device too.
    std::vector<fs::path> below;
    // A device without a "slaves" folder only sets `error` and adds nothing to the list.
    for (const auto& entry : fs::directory_iterator(deviceFolder / "slaves", error))
        below.push_back(sys_ / "class" / "block" / entry.path().filename());
    if (fs::exists(deviceFolder / "partition", error)) {
        // The device folder may be reached through a symbolic link, whose textual parent would be
        // the directory of links. Only the resolved path has the disk as its parent.
        auto canonical = fs::canonical(deviceFolder, error);
        if (!error)
            below.push_back(canonical.parent_path());
    }
    // One encrypted device below is enough for true, while false needs a definite answer from all
    // of them: one plain and one unknown disk give none. A device with nothing below it is a plain
    // disk, hence false.
    bool known = true;
    for (const auto& device : below) {
        auto answer = deviceEncrypted(device, depth + 1);
        if (answer == true)
            return true;
        if (!answer)
            known = false;
    }
    if (!known)
        return std::nullopt;
    return false;
}

std::optional<bool> DiskEncryption::isEncrypted(const fs::path& folder) const {
    auto mount = mountOf(folder);
    if (!mount)
        return std::nullopt;
    if (mount->fileSystem == "ecryptfs")
        return true;
    fs::path device;
    // Major number 0 marks a file system without a block device of its own, so the number leads
    // nowhere in the device tree.
    if (!startsWith(mount->device, "0:")) {
        device = sys_ / "dev" / "block" / mount->device;
    } else if (startsWith(mount->source, "/dev/")) {
        // File systems such as btrfs report an anonymous device number; their source names the
        // block device instead ("/dev/sda2", "/dev/mapper/root", "/dev/dm-0").
        const std::string name = mount->source.substr(5);
        if (startsWith(name, "mapper/")) {
            const std::string mapped = name.substr(7);
            std::error_code error;
            // The tree lists mapped devices by kernel name, such as "dm-0", so "/dev/mapper/root"
            // is found by looking for the entry whose "dm/name" reads "root".
            for (const auto& entry : fs::directory_iterator(sys_ / "class" / "block", error)) {
                if (firstLine(entry.path() / "dm" / "name") == mapped) {
                    device = entry.path();
                    break;
                }
            }
        } else if (name.find('/') == std::string::npos) {
            device = sys_ / "class" / "block" / name;
        }
    }
    // Reached for instance by a memory file system, whose source is no path under "/dev/".
    if (device.empty())
        return std::nullopt;
    return deviceEncrypted(device, 0);
}

}  // namespace quillmere
