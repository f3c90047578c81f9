/*
 * Checks shellQuoted() by letting the shell that popen starts undo the quoting, then pins the
 * exact form used for an apostrophe.
 */
#include "QuillmereCore/Text/ShellQuote.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace quillmere {
namespace {

// Each quoted text, handed to a real shell, must come back unchanged.
TEST(ShellQuote, RoundTripsThroughTheShell) {
    const std::array<std::string, 7> cases = {
        "/opt/Quillmere/bin/quillmere",
        "/home/a b/Quillmere",
        "/tmp/say \"hi\"",
        "/tmp/$HOME/`id`",
        "/tmp/it's",
        "/tmp/back\\slash",
        "",
    };
    for (const auto& text : cases) {
        // With %s the text is an argument and not the format, so printf leaves its backslashes
        // alone and adds no newline.
        const std::string command = "printf %s " + shellQuoted(text);
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[256];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << text;
        EXPECT_EQ(output, text);
    }
    // No apostrophe can stand inside single quotes: the quote closes, an escaped apostrophe
    // follows, and the quote reopens.
    EXPECT_EQ(shellQuoted("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace quillmere
