/*
 * Checks which name ComputerName::current chooses when it is given the path of a machine-info
 * file. Each table row is written to a file in a fresh folder, and the answer is compared with the
 * row's name or, where that is empty, with what gethostname reports for this process.
 */
#include <array>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "QuillmereCore/System/ComputerName.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

std::string processHostName() {
    std::array<char, 256> name{};
    // One byte less than the buffer is offered, so the zero-filled last element still ends the
    // string if the name fills the rest.
    EXPECT_EQ(gethostname(name.data(), name.size() - 1), 0);
    return name.data();
}

TEST(ComputerNameTests, ThePrettyHostNameWinsOverTheHostName) {
    struct Case {
        std::string file;
        std::string name;  // empty: the process's host name
    };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Taro's Laptop\"\n", "Taro's Laptop"},
        {"PRETTY_HOSTNAME='会議室 PC'\n", "会議室 PC"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=Studio\n", "Studio"},
        {"PRETTY_HOSTNAME=\"A \\\"B\\\" \\\\ C\"\n", "A \"B\" \\ C"},
        {"PRETTY_HOSTNAME=\"  padded  \"\n", "padded"},
        {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
        {"# PRETTY_HOSTNAME=commented\nCHASSIS=laptop\n", ""},
        {"PRETTY_HOSTNAME=\"\"\n", ""},
        {"PRETTY_HOSTNAME=\"   \"\n", ""},
        {"XPRETTY_HOSTNAME=other\n", ""},
        {"", ""},
    };
    const std::string host = processHostName();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        testing::TempDir dir;
        // The temporary stream closes at the end of this statement, so the text is written out
        // before current reads the file.
        std::ofstream(dir / "machine-info") << c.file;
        EXPECT_EQ(ComputerName::current(dir / "machine-info"), c.name.empty() ? host : c.name);
    }
}

TEST(ComputerNameTests, WithoutMachineInfoTheHostNameIsUsed) {
    testing::TempDir dir;
    EXPECT_EQ(ComputerName::current(dir / "missing"), processHostName());
    EXPECT_FALSE(ComputerName::current().empty());
}

}  // namespace
}  // namespace quillmere
