/*
 * Answers whether a folder is on an encrypted disk by going from path to mount to block device to
 * the layers below it. check climbs to an existing ancestor, picks the deepest mount holding it,
 * sets aside types without a local disk, finds the device's sysfs folder and searches that for
 * dm-crypt. A step that finds nothing ends in unknown rather than notEncrypted, so a negative
 * answer needs a device that was really found. All system paths come from Roots.
 */
#include "QuillmereCore/System/DiskEncryption.hpp"

#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace quillmere::DiskEncryption {
namespace {

namespace fs = std::filesystem;

/// Device-mapper stacks are a few layers deep; a loop in a broken sysfs tree must still end.
constexpr int maxDepth = 16;

struct Mount {
    unsigned major = 0, minor = 0;
    fs::path point;
    std::string type;
    std::string source;
};

/// The mount table escapes space, tab, newline and backslash as three octal digits.
std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs three more characters after the backslash, so a short or non-octal tail is copied
        // as it stands. For example, "a\040b" becomes "a b", and i then skips the three digits.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::optional<Mount> parseLine(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;)
        fields.push_back(field);
    // id parent major:minor root point options [optional…] - type source super-options
    if (fields.size() < 10)
        return std::nullopt;
    // Optional fields vary in number, so type and source can only be found from the lone dash.
    // With none of them the dash is field 6, type field 7 and source field 8; two optional fields
    // move each along by two.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-")
        ++dash;
    if (dash + 2 >= fields.size())
        return std::nullopt;
    Mount mount;
    const auto colon = fields[2].find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    try {
        mount.major = static_cast<unsigned>(std::stoul(fields[2].substr(0, colon)));
        mount.minor = static_cast<unsigned>(std::stoul(fields[2].substr(colon + 1)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Unescaped only after the split, since a decoded space would otherwise have broken the path
    // into two fields.
    mount.point = fs::path(unescaped(fields[4])).lexically_normal();
    mount.type = fields[dash + 1];
    mount.source = unescaped(fields[dash + 2]);
    return mount;
}

/// Whether `path` lies in or at `point`, by whole components.
bool within(const fs::path& path, const fs::path& point) {
    // Comparing components rather than characters keeps "/srv" from claiming "/srv2/data", while
    // it still holds "/srv" itself and "/srv/data". The root holds every absolute path.
    auto p = path.begin();
    for (auto q = point.begin(); q != point.end(); ++q, ++p) {
        if (q->empty())  // a trailing separator
            continue;
        if (p == path.end() || *p != *q)
            return false;
    }
    return true;
}

// Makes the folder absolute and climbs until something exists, stopping at the root, which is its
// own parent. Errors go to ec instead of being thrown, and an existence test that fails counts as
// missing.
fs::path existingAncestor(const fs::path& folder) {
    std::error_code ec;
    fs::path path = fs::absolute(folder, ec).lexically_normal();
    while (!path.empty() && !fs::exists(path, ec)) {
        if (path == path.parent_path())
            break;
        path = path.parent_path();
    }
    // Symbolic links are resolved because the data lies on the mount of the link's target, not on
    // the one that holds the link. If that fails, the unresolved path is used.
    const fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

// Gives an empty string when the file cannot be opened, so a device without a dm folder simply
// fails the prefix test in onCrypt.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

/// Whether the block device at `node` (a sysfs folder) is dm-crypt or sits on one.
bool onCrypt(const fs::path& node, const Roots& roots, int depth) {
    if (depth > maxDepth)
        return false;
    if (firstLine(node / "dm" / "uuid").rfind("CRYPT-", 0) == 0)
        return true;
    std::error_code ec;
    // A missing slaves folder sets ec and skips the loop, which makes a plain disk the end of the
    // search. One encrypted lower device is enough for a yes, even if its siblings are not.
    for (fs::directory_iterator it(node / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
        // Only the entry's name is used, looked up again under class/block, so each layer is read
        // from the same kind of folder as the first.
        const fs::path lower = roots.sys / "class" / "block" / it->path().filename();
        if (onCrypt(lower, roots, depth + 1))
            return true;
    }
    return false;
}

/// The sysfs folder of the mount's block device, or none.
std::optional<fs::path> deviceNode(const Mount& mount, const Roots& roots) {
    std::error_code ec;
    if (mount.major != 0) {
        const fs::path node = roots.sys / "dev" / "block" /
                              (std::to_string(mount.major) + ":" + std::to_string(mount.minor));
        if (fs::is_directory(node, ec))
            return node;
    }
    // File systems such as btrfs report an anonymous device number; their source names the
    // block device instead.
    if (mount.source.rfind("/dev/", 0) != 0)
        return std::nullopt;
    // Rebases the source onto roots.dev: "/dev/mapper/vault" becomes "mapper/vault" below it.
    // Resolving links then matters because sysfs lists the kernel's name, such as "dm-3", and not
    // the mapper alias.
    const fs::path device = roots.dev / fs::path(mount.source).lexically_relative("/dev");
    const fs::path resolved = fs::canonical(device, ec);
    if (ec)
        return std::nullopt;
    const fs::path node = roots.sys / "class" / "block" / resolved.filename();
    if (fs::is_directory(node, ec))
        return node;
    return std::nullopt;
}

}  // namespace

bool isNonDisk(std::string_view type) {
    static constexpr std::string_view nonDisk[] = {
        "overlay",    "tmpfs",      "ramfs",       "nfs",       "nfs4",      "cifs", "smb3",
        "smbfs",      "ncpfs",      "9p",          "ceph",      "glusterfs", "afs",  "virtiofs",
        "fuse.sshfs", "fuse.davfs", "fuse.rclone", "fuse.s3fs", "devtmpfs",  "proc", "sysfs"};
    for (auto name : nonDisk)
        if (type == name)
            return true;
    return false;
}

Result check(const fs::path& folder, const Roots& roots) {
    std::ifstream in(roots.mountinfo);
    if (!in)
        return Result::unknown;
    const fs::path path = existingAncestor(folder);
    std::optional<Mount> best;
    for (std::string line; std::getline(in, line);) {
        const auto mount = parseLine(line);
        if (!mount || !within(path, mount->point))
            continue;
        // The deepest mount point holds the path; of equal ones the later mount lies on top.
        if (!best || std::distance(mount->point.begin(), mount->point.end()) >=
                         std::distance(best->point.begin(), best->point.end()))
            best = mount;
    }
    if (!best)
        return Result::unknown;
    // Has to come before the device lookup: a tmpfs has no block device and would otherwise end as
    // unknown instead of notApplicable.
    if (isNonDisk(best->type))
        return Result::notApplicable;
    const auto node = deviceNode(*best, roots);
    if (!node)
        return Result::unknown;
    return onCrypt(*node, roots, 0) ? Result::encrypted : Result::notEncrypted;
}

std::optional<bool> isEncrypted(const fs::path& folder, const Roots& roots) {
    switch (check(folder, roots)) {
    case Result::encrypted:
        return true;
    case Result::notEncrypted:
        return false;
    case Result::notApplicable:
    case Result::unknown:
        break;
    }
    return std::nullopt;
}

}  // namespace quillmere::DiskEncryption
