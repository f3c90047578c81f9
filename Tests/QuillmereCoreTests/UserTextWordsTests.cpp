// Every text a user can read comes from a string literal in the sources: window and menu texts,
// notifications, errors and command-line output. None of them may name another platform, its
// vendor, its computers or its tools, nor claim what is untrue here (a microphone permission, a
// login item, a model of a fixed size to download); stored ids ("apple", device kind "mac") are
// lower case and pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

/// One string literal of a source file: its first line and its contents (escapes as written).
struct Literal {
    int line = 0;
    std::string text;
};

bool identifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// The string literals of C++ source text, comments and preprocessor lines left out (an
/// #include names a file, not a text). Raw strings, escapes, character literals and digit
/// separators are understood.
std::vector<Literal> literals(std::string_view src) {
    std::vector<Literal> out;
    int line = 1;
    bool lineStart = true;
    std::size_t i = 0;
    const auto countLines = [&](std::size_t from, std::size_t to) {
        line += static_cast<int>(std::count(src.begin() + static_cast<std::ptrdiff_t>(from),
                                             src.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    };
    while (i < src.size()) {
        const char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
            lineStart = true;
            continue;
        }
        if (lineStart && c == '#') {
            while (i < src.size() && src[i] != '\n') {
                if (src[i] == '\\' && i + 1 < src.size() && src[i + 1] == '\n') {
                    ++line;
                    ++i;
                }
                ++i;
            }
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r')
            lineStart = false;
        if (src.substr(i, 2) == "//") {
            i = std::min(src.find('\n', i), src.size());
            continue;
        }
        if (src.substr(i, 2) == "/*") {
            const auto end = std::min(src.find("*/", i + 2), src.size());
            countLines(i, end);
            i = std::min(end + 2, src.size());
            continue;
        }
        if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' &&
            (i == 0 || !identifierChar(src[i - 1]) || src[i - 1] == '8' || src[i - 1] == 'u' ||
             src[i - 1] == 'U' || src[i - 1] == 'L')) {
            const auto open = src.find('(', i + 2);
            const std::string close =
                ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
            const auto end = std::min(src.find(close, open + 1), src.size());
            out.push_back({line, std::string(src.substr(open + 1, end - open - 1))});
            countLines(i, end);
            i = std::min(end + close.size(), src.size());
            continue;
        }
        if (c == '"') {
            std::string text;
            std::size_t j = i + 1;
            while (j < src.size() && src[j] != '"' && src[j] != '\n') {
                if (src[j] == '\\' && j + 1 < src.size()) {
                    text += src.substr(j, 2);
                    j += 2;
                } else {
                    text += src[j++];
                }
            }
            out.push_back({line, std::move(text)});
            i = j + 1;
            continue;
        }
        if (c == '\'') {
            if (i > 0 && identifierChar(src[i - 1])) {  // 1'000
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j < src.size() && src[j] != '\'' && src[j] != '\n')
                j += src[j] == '\\' ? 2 : 1;
            i = j + 1;
            continue;
        }
        ++i;
    }
    return out;
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

/// The first word of another platform in `text`, or empty. "Mac" counts unless a lower-case
/// letter follows ("Machine", "Macro" are not it; "MacBook" and "iMac" are); ".app" counts unless
/// a letter follows (".application").
std::string foreignWord(std::string_view text) {
    static const std::vector<std::string_view> plain{"macOS",
                                                     "Apple",
                                                     "iCloud",
                                                     "Finder",
                                                     "メニューバー",
                                                     "bundle.sh",
                                                     "許可されていません",
                                                     "許可なし",
                                                     "ログイン項目",
                                                     "21MB"};
    for (const auto word : plain)
        if (text.find(word) != std::string_view::npos)
            return std::string(word);
    for (auto at = text.find("Mac"); at != std::string_view::npos; at = text.find("Mac", at + 1))
        if (at + 3 >= text.size() || !lower(text[at + 3]))
            return "Mac";
    for (auto at = text.find(".app"); at != std::string_view::npos;
         at = text.find(".app", at + 1))
        if (at + 4 >= text.size() || !letter(text[at + 4]))
            return ".app";
    return {};
}

/// Literals that hold such a word on purpose: file and the exact text, each with its reason.
struct Allowed {
    std::string_view file;
    std::string_view text;
    std::string_view reason;
};
const std::vector<Allowed> allowed{
    {"Sources/QuillmereSender/PresentationCheck.cpp", "com.apple.iWork.Keynote",
     "an application id the presentation check compares with, never shown"},
};

bool isAllowed(const std::string& file, const std::string& text) {
    return std::any_of(allowed.begin(), allowed.end(), [&](const Allowed& a) {
        return a.file == file && a.text == text;
    });
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UserTextWordsTests, TheScannerFindsLiteralsAndSkipsTheRest) {
    const auto found = literals(
        "#include \"A/Apple.hpp\"\n"
        "// \"Apple\" in a comment\n"
        "/* \"Mac\"\n */ auto a = \"one \\\"q\\\" \" \"two\";\n"
        "char c = '\"'; int n = 1'000; auto r = R\"x(raw \"Mac\")x\";\n"
        "auto u = u8\"ユー\";\n");
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].text, "one \\\"q\\\" ");
    EXPECT_EQ(found[0].line, 4);
    EXPECT_EQ(found[1].text, "two");
    EXPECT_EQ(found[2].text, "raw \"Mac\"");
    EXPECT_EQ(found[2].line, 5);
    EXPECT_EQ(found[3].text, "ユー");

    struct Case {
        std::string_view text;
        std::string_view word;
    };
    for (const auto& c :
         std::vector<Case>{{"この Mac の中", "Mac"},
                           {"会社の MacBook", "Mac"},
                           {"iMac", "Mac"},
                           {"Machine", ""},
                           {"apple", ""},
                           {"mac", ""},
                           {"Apple Intelligence", "Apple"},
                           {"macOS が", "macOS"},
                           {"Quillmere.app", ".app"},
                           {"x.application", ""},
                           {"メニューバーのアイコン", "メニューバー"},
                           {"scripts/bundle.sh", "bundle.sh"},
                           {"Finder で表示", "Finder"},
                           {"マイクの使用が許可されていません", "許可されていません"},
                           {"マイク: 許可なし", "許可なし"},
                           {"ログイン項目を変えられません", "ログイン項目"},
                           {"入っています（21MB）", "21MB"},
                           {"iCloud Drive", "iCloud"}}) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(foreignWord(c.text), c.word);
    }
}

TEST(UserTextWordsTests, NoShownTextNamesAnotherPlatform) {
    const fs::path root = QUILLMERE_SOURCE_DIR;
    std::vector<std::string> problems;
    std::size_t files = 0;
    for (const char* top : {"Sources", "Programs", "tailnet", "direct"}) {
        if (!fs::exists(root / top))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp"))
                continue;
            ++files;
            const auto relative = entry.path().lexically_relative(root).generic_string();
            for (const auto& literal : literals(readAll(entry.path()))) {
                const auto word = foreignWord(literal.text);
                if (word.empty())
                    continue;
                if (isAllowed(relative, literal.text))
                    continue;
                problems.push_back(relative + ":" + std::to_string(literal.line) + ": \"" +
                                   literal.text + "\" names " + word);
            }
        }
    }
    EXPECT_GT(files, 100u) << "the sources were not found under " << root;
    std::string all;
    for (const auto& problem : problems)
        all += problem + "\n";
    EXPECT_TRUE(problems.empty()) << all;

    // An allowed exception that no longer occurs is taken off the list.
    for (const auto& a : allowed) {
        const auto text = readAll(root / a.file);
        EXPECT_NE(text.find(a.text), std::string::npos) << a.file << ": " << a.text;
    }
}

}  // namespace
