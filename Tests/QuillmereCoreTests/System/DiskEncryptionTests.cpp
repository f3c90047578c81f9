/*
 * Asks DiskEncryption::check about folders on a made-up system of plain files, so no real disk or
 * mount takes part. The fixture's constructor lays out the devices and how they are stacked; each
 * test then adds mount lines, creates the folders it needs and passes the fixture's roots to
 * check. A mount line leads to a device by its number, through a link in the sysfs tree, or by its
 * source name under the dev folder.
 */
#include "QuillmereCore/System/DiskEncryption.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using DiskEncryption::Result;

// Turns a result into a word, so that a failed comparison prints something readable. The switch
// has no default label, which lets the compiler warn when a new enumerator is not handled.
const char* name(Result result) {
    switch (result) {
    case Result::encrypted:
        return "encrypted";
    case Result::notEncrypted:
        return "notEncrypted";
    case Result::notApplicable:
        return "notApplicable";
    case Result::unknown:
        return "unknown";
    }
    return "?";
}

/// A system in miniature: a mount table, a sysfs tree of block devices and /dev links, with
/// every mount point inside the fixture folder.
class Fixture {
public:
    Fixture() {
        roots.mountinfo = dir / "mountinfo";
        roots.sys = dir / "sys";
        roots.dev = dir / "dev";
        // dm-0: LUKS on sda2; dm-1: LVM on dm-0; dm-2: LVM straight on sdb1; sda1 plain.
        device("sda1", "8:1", std::nullopt, {});
        device("sda2", "8:2", std::nullopt, {});
        device("sdb1", "8:17", std::nullopt, {});
        device("dm-0", "254:0", "CRYPT-LUKS2-0123456789abcdef-luks-home", {"sda2"});
        device("dm-1", "254:1", "LVM-AbCdEf", {"dm-0"});
        device("dm-2", "254:2", "LVM-GhIjKl", {"sdb1"});
        fs::create_directories(roots.dev / "mapper");
        // The target is relative to the mapper folder, so it leads to the dm-0 file created next
        // in the dev folder. Other names under /dev have no counterpart here, which the
        // "btrfs-plain" case relies on.
        fs::create_symlink("../dm-0", roots.dev / "mapper" / "luks-home");
        std::ofstream(roots.dev / "dm-0");
    }

    /// One mount line; `point` is inside the fixture.
    void mount(const std::string& device, const std::string& point, const std::string& type,
               const std::string& source) {
        // Follows the field order of Linux mountinfo: mount id, parent id, device number, root,
        // mount point, options, a dash, type, source, super options. The ids are the same on every
        // line, so only the order of lines tells two mounts on one point apart.
        table_ += "30 1 " + device + " / " + escaped((dir / point).string()) + " rw - " + type +
                  " " + source + " rw\n";
        // Opening the stream empties the file, so the whole table is written again with each
        // mount. Until the first call the file does not exist, which is the state
        // WithoutAMountTableNothingIsKnown starts from.
        std::ofstream(roots.mountinfo) << table_;
    }

    fs::path at(const std::string& relative) const { return dir / relative; }

    testing::TempDir dir{"quillmere-disk"};
    DiskEncryption::Roots roots;

private:
    // Writes a space as \040, the octal form the kernel uses in this table, since a bare space
    // would end the field: "with space" becomes "with\040space".
    static std::string escaped(const std::string& path) {
        std::string out;
        for (char c : path)
            out += c == ' ' ? std::string("\\040") : std::string(1, c);
        return out;
    }

    void device(const std::string& name, const std::string& number,
                const std::optional<std::string>& uuid, const std::vector<std::string>& slaves) {
        const fs::path node = roots.sys / "class" / "block" / name;
        fs::create_directories(node / "slaves");
        // Only device-mapper devices get a dm/uuid file; its prefix, CRYPT- or LVM-, tells
        // encryption from plain volume management.
        if (uuid) {
            fs::create_directories(node / "dm");
            std::ofstream(node / "dm" / "uuid") << *uuid << "\n";
        }
        for (const auto& slave : slaves)
            std::ofstream(node / "slaves" / slave);
        fs::create_directories(roots.sys / "dev" / "block");
        // Makes the device reachable by number as well: dev/block/8:1 leads to the node of sda1.
        fs::create_directory_symlink(node, roots.sys / "dev" / "block" / number);
    }

    std::string table_;
};

TEST(DiskEncryptionTests, TheDeviceUnderTheFolderIsWalkedDownToDmCrypt) {
    Fixture f;
    f.mount("8:1", "root", "ext4", "/dev/sda1");
    f.mount("254:1", "root/home", "ext4", "/dev/mapper/vg-home");
    f.mount("254:2", "root/data", "xfs", "/dev/mapper/vg-data");
    f.mount("254:0", "root/crypt", "ext4", "/dev/mapper/luks-home");
    // No sysfs entry has the number 0:45, so the answer has to come from the source name, whose
    // link ends at dm-0.
    f.mount("0:45", "root/btrfs", "btrfs", "/dev/mapper/luks-home");
    f.mount("0:46", "root/btrfs-plain", "btrfs", "/dev/sda9");
    f.mount("0:30", "root/tmp", "tmpfs", "tmpfs");
    f.mount("0:31", "root/container", "overlay", "overlay");
    f.mount("0:52", "root/nas", "nfs4", "nas:/export");
    f.mount("8:1", "root/with space", "ext4", "/dev/sda1");
    f.mount("254:0", "root/with space/inner", "ext4", "/dev/mapper/luks-home");
    f.mount("9:9", "root/gone", "ext4", "/dev/md9");

    struct Case {
        const char* folder;
        Result expected;
    };
    // "root/homework" guards the comparison of whole path components: matched as bare text it
    // would fall under "root/home" and come out encrypted, while it really lies on sda1.
    const Case cases[] = {
        {"root/home/user/Recorder", Result::encrypted},  // LVM on LUKS
        {"root/home/user/not yet", Result::encrypted},   // a missing folder: its parent counts
        {"root/crypt", Result::encrypted},               // LUKS directly
        {"root/btrfs/sub", Result::encrypted},           // anonymous number, source in /dev
        {"root/data", Result::notEncrypted},             // LVM on a plain partition
        {"root", Result::notEncrypted},                  // a plain partition
        {"root/homework", Result::notEncrypted},         // not inside "root/home"
        {"root/btrfs-plain", Result::unknown},           // a source that is not there
        {"root/tmp/x", Result::notApplicable},
        {"root/container", Result::notApplicable},
        {"root/nas/share", Result::notApplicable},
        {"root/with space", Result::notEncrypted},  // escaped mount points
        {"root/with space/inner", Result::encrypted},
        {"root/gone", Result::unknown},  // a device sysfs does not know
    };
    // The skipped folder must stay missing, so that check has to climb to root/home/user, which
    // exists because Recorder was created inside it.
    for (const auto& c : cases)
        if (std::string(c.folder) != "root/home/user/not yet")
            fs::create_directories(f.at(c.folder));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(name(DiskEncryption::check(f.at(c.folder), f.roots)), name(c.expected));
    }
}

TEST(DiskEncryptionTests, TheLaterOfTwoMountsOnOnePointCounts) {
    Fixture f;
    fs::create_directories(f.at("root"));
    f.mount("8:1", "root", "ext4", "/dev/sda1");
    // The second mount hides the first, as on a real system. Taking the first matching line would
    // find sda1 and report notEncrypted.
    f.mount("254:0", "root", "ext4", "/dev/mapper/luks-home");
    EXPECT_EQ(name(DiskEncryption::check(f.at("root"), f.roots)), name(Result::encrypted));
}

TEST(DiskEncryptionTests, WithoutAMountTableNothingIsKnown) {
    Fixture f;
    EXPECT_EQ(name(DiskEncryption::check(f.at("root"), f.roots)), name(Result::unknown));
    // A folder outside every listed mount point.
    f.mount("8:1", "elsewhere", "ext4", "/dev/sda1");
    EXPECT_EQ(name(DiskEncryption::check(f.at("root"), f.roots)), name(Result::unknown));
}

TEST(DiskEncryptionTests, AStackThatLoopsEnds) {
    Fixture f;
    // dm-1 names dm-1 as its own lower layer.
    std::ofstream(f.roots.sys / "class" / "block" / "dm-1" / "slaves" / "dm-1");
    // With the link to dm-0 gone, dm-1 has nothing below it but itself. Were it left in place, the
    // walk could still reach the LUKS layer and the expected answer would be encrypted.
    fs::remove(f.roots.sys / "class" / "block" / "dm-1" / "slaves" / "dm-0");
    fs::create_directories(f.at("root"));
    f.mount("254:1", "root", "ext4", "/dev/mapper/vg-home");
    EXPECT_EQ(name(DiskEncryption::check(f.at("root"), f.roots)), name(Result::notEncrypted));
}

}  // namespace
}  // namespace quillmere
