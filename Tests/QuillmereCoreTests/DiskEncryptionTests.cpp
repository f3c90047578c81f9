/*
 * Checks how a folder is traced to the storage below it and judged encrypted, not encrypted or
 * unknown, without touching the real system. Machine builds a small imitation of the kernel's
 * files in a temporary folder, and DiskEncryption is pointed at it through its two root paths. A
 * test first creates the devices, parents before their partitions, then writes the mount table and
 * asks about a folder. The lookup goes from the folder to its mount, from there to a device by
 * number or source name, and on through the devices beneath.
 */
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "QuillmereCore/DiskEncryption.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

/// A fake "/proc" and "/sys": a mount table and a block-device tree shaped like the kernel's,
/// with "/sys/dev/block/M:m" and "/sys/class/block/<name>" as links into "/sys/devices".
class Machine {
public:
    fs::path proc() const { return dir_ / "proc"; }
    fs::path sys() const { return dir_ / "sys"; }

    // Replaces the whole table at each call, so a test passes all its lines at once.
    void mounts(const std::string& lines) {
        fs::create_directories(proc() / "self");
        std::ofstream(proc() / "self" / "mountinfo") << lines;
    }
    /// A block device, optionally a device-mapper one with its uuid and name, built on `below`.
    void device(const std::string& name, const std::string& number, const std::string& dmUUID = {},
                const std::vector<std::string>& below = {}, const std::string& dmName = {},
                const std::string& parent = {}) {
        // A partition's directory lies inside that of its disk, as in sysfs. The parent must have
        // been added before, or `at` throws.
        const fs::path real = parent.empty() ? sys() / "devices" / "virtual" / "block" / name
                                             : real_.at(parent) / name;
        real_[name] = real;
        fs::create_directories(real / "slaves");
        // The `dm` folder exists just for mapped devices; its uuid carries the mapping's kind,
        // such as "CRYPT-" or "LVM-", and its name is what appears under "/dev/mapper".
        if (!dmUUID.empty()) {
            fs::create_directories(real / "dm");
            std::ofstream(real / "dm" / "uuid") << dmUUID << "\n";
            std::ofstream(real / "dm" / "name") << dmName << "\n";
        }
        if (!parent.empty())
            std::ofstream(real / "partition") << "1\n";
        // The link target is resolved from inside `slaves`, so two steps up lead to the folder
        // holding this device: for dm-1 on dm-0 that is "virtual/block/dm-0".
        for (const auto& slave : below)
            fs::create_directory_symlink(fs::path("..") / ".." / slave, real / "slaves" / slave);
        fs::create_directories(sys() / "dev" / "block");
        fs::create_directories(sys() / "class" / "block");
        fs::create_directory_symlink(real, sys() / "dev" / "block" / number);
        fs::create_directory_symlink(real, sys() / "class" / "block" / name);
    }
    void disk(const std::string& name, const std::string& number) {
        const fs::path real = sys() / "devices" / "pci" / "block" / name;
        fs::create_directories(real);
        real_[name] = real;
        fs::create_directories(sys() / "dev" / "block");
        fs::create_directories(sys() / "class" / "block");
        fs::create_directory_symlink(real, sys() / "dev" / "block" / number);
        fs::create_directory_symlink(real, sys() / "class" / "block" / name);
    }

    DiskEncryption check() const { return DiskEncryption(proc(), sys()); }

private:
    TempDir dir_;
    // Device name to its directory, kept so that partitions can be placed inside their disk.
    std::map<std::string, fs::path> real_;
};

// One line in the mountinfo format. The " - " ends a variable number of optional fields, here
// "shared:1", and the type and source follow it.
std::string line(const std::string& device, const std::string& point, const std::string& type,
                 const std::string& source) {
    return "25 1 " + device + " / " + point + " rw,relatime shared:1 - " + type + " " + source +
           " rw\n";
}

TEST(DiskEncryptionTests, TheDeviceStackUnderTheFolderDecides) {
    struct Case {
        const char* name;
        std::string mounts;
        std::optional<bool> expected;
    };
    // LVM on LUKS shows the walk: 253:1 is dm-1, whose uuid is plain LVM, but its slave dm-0 is a
    // CRYPT mapping, so the answer is true. The btrfs numbers 0:33 and 0:34 belong to no block
    // device, so the source name has to lead to dm-0 or sda2. For eCryptfs the file system type
    // settles it, although the disk below is plain. Where no device can be found the answer is
    // nullopt rather than false.
    const Case cases[] = {
        {"a plain partition", line("8:2", "/", "ext4", "/dev/sda2"), false},
        {"LUKS directly", line("253:0", "/", "ext4", "/dev/mapper/root_crypt"), true},
        {"LVM on LUKS", line("253:1", "/", "ext4", "/dev/mapper/vg-root"), true},
        {"LVM on a plain disk", line("253:2", "/", "ext4", "/dev/mapper/vg2-root"), false},
        {"a partition of an encrypted mapping",
         line("259:1", "/", "ext4", "/dev/mapper/cryptdisk1"), true},
        {"btrfs on LUKS by name", line("0:33", "/", "btrfs", "/dev/mapper/root_crypt"), true},
        {"btrfs on a partition", line("0:34", "/", "btrfs", "/dev/sda2"), false},
        {"eCryptfs home",
         line("8:2", "/", "ext4", "/dev/sda2") +
             line("0:50", "/home/me", "ecryptfs", "/home/me/.Private"),
         true},
        {"tmpfs", line("0:40", "/", "tmpfs", "tmpfs"), std::nullopt},
        {"an unknown device", line("9:9", "/", "ext4", "/dev/md9"), std::nullopt},
        {"no mount at all", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh machine per case, because creating the same links a second time would fail.
        Machine m;
        m.disk("sda", "8:0");
        m.device("sda2", "8:2", {}, {}, {}, "sda");
        m.device("dm-0", "253:0", "CRYPT-LUKS2-0123abcd-root_crypt", {"sda2"}, "root_crypt");
        m.device("dm-1", "253:1", "LVM-abcdef", {"dm-0"}, "vg-root");
        m.device("dm-2", "253:2", "LVM-012345", {"sda2"}, "vg2-root");
        m.device("dm-3", "253:3", "CRYPT-PLAIN-disk1", {"sda2"}, "cryptdisk");
        // Has no slaves: the signs of encryption are in its own uuid, where CRYPT is not at the
        // start, and in the mapping it is a partition of.
        m.device("dm-3p1", "259:1", "part1-CRYPT-disk1", {}, "cryptdisk1", "dm-3");
        m.mounts(c.mounts);
        EXPECT_EQ(m.check().isEncrypted("/home/me/Quillmere"), c.expected);
    }
}

// Mount points match by whole path components. "/home2/me" and "/homework" both start with the
// text "/home", yet belong to "/home2" and "/", which are on the plain partition.
TEST(DiskEncryptionTests, TheDeepestMountHoldingTheFolderCounts) {
    Machine m;
    m.disk("sda", "8:0");
    m.device("sda2", "8:2", {}, {}, {}, "sda");
    m.device("dm-0", "253:0", "CRYPT-LUKS2-x-home", {"sda2"}, "home");
    m.mounts(line("8:2", "/", "ext4", "/dev/sda2") +
             line("253:0", "/home", "ext4", "/dev/mapper/home") +
             line("8:2", "/home2", "ext4", "/dev/sda2"));
    EXPECT_EQ(m.check().isEncrypted("/home/me/Quillmere"), true);
    EXPECT_EQ(m.check().isEncrypted("/home2/me"), false);
    EXPECT_EQ(m.check().isEncrypted("/homework"), false);  // not below "/home"
}

// The kernel writes blanks and backslashes in these fields as octal escapes, \040 and \134, since
// a raw blank would split the field.
TEST(DiskEncryptionTests, MountLinesAreReadWithTheirEscapes) {
    auto mount = DiskEncryption::parseMountLine(
        "36 35 98:0 / /mnt/my\\040disk rw,noatime master:1 - ext3 /dev/my\\134root rw");
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->device, "98:0");
    EXPECT_EQ(mount->mountPoint, "/mnt/my disk");
    EXPECT_EQ(mount->fileSystem, "ext3");
    EXPECT_EQ(mount->source, "/dev/my\\root");
    // Without the " - " separator the type and source cannot be located, so the line gives no
    // mount.
    EXPECT_EQ(DiskEncryption::parseMountLine("36 35 98:0 / /mnt rw"), std::nullopt);
    EXPECT_EQ(DiskEncryption::parseMountLine(""), std::nullopt);
}

}  // namespace
}  // namespace quillmere
