/*
 * Compares the notices JSON laid beside the built program with the machine's own package records.
 * The test decodes the file, checks that each entry is filled in, matches a few entries against
 * dpkg and the expected licences, then loads the same file through the About view and looks for a
 * row in its labels. Without QUILLMERE_PROGRAM none of this is compiled, so such a build has no
 * test here.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "QuillmereApp/Views/AboutView.hpp"

namespace quillmere {
namespace {

#ifdef QUILLMERE_PROGRAM

/// The version dpkg knows for a package, or empty.
std::string debianVersion(const std::string& package) {
    // The single quotes keep the shell from expanding ${Version}, which dpkg-query fills in
    // itself. An unknown package prints only to stderr, which is dropped, so the result stays
    // empty.
    std::string command = "dpkg-query -W -f='${Version}' " + package + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    return out;
}

// The build lays the notices of what it links beside the program; the About window of that
// program lists them, with the versions of the Debian packages installed here.
TEST(AboutNoticesTests, TheBuildsNoticesFileListsTheLinkedLibrariesWithTheirPackages) {
    const auto file = std::filesystem::path(QUILLMERE_PROGRAM).parent_path() /
                      "ThirdPartyNotices.json";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto notices = AboutView::decodeNotices(text);
    ASSERT_FALSE(notices.empty()) << "not a valid notices file";

    std::map<std::string, ThirdPartyNotice> byName;
    for (const auto& notice : notices) {
        EXPECT_FALSE(notice.version.empty()) << notice.name;
        EXPECT_FALSE(notice.license.empty()) << notice.name;
        EXPECT_FALSE(notice.text.empty()) << notice.name;
        byName[notice.name] = notice;
    }
    struct Case {
        const char* name;
        const char* package;
        const char* license;
    };
    for (const auto& c : {Case{"SQLite", "libsqlite3-dev", "public-domain"},
                          Case{"OpenSSL", "libssl-dev", "Apache-2.0"},
                          Case{"Qt 6", "qt6-base-dev", "LGPL-3 or GPL-2"},
                          Case{"Avahi client", "libavahi-client-dev", "LGPL-2.1+"},
                          Case{"PocketSphinx", "libpocketsphinx-dev", "BSD-2"}}) {
        SCOPED_TRACE(c.name);
        // Asserted first because operator[] below would insert a blank notice for a missing name.
        ASSERT_TRUE(byName.contains(c.name));
        // A package that is not installed gives an empty string here, which cannot match a
        // filled-in version, so the case fails.
        EXPECT_EQ(byName[c.name].version, debianVersion(c.package));
        EXPECT_EQ(byName[c.name].license, c.license);
    }
    ASSERT_TRUE(byName.contains("whisper.cpp"));
    // No Debian package stands behind this entry, so its version is written out and must change
    // along with the bundled one.
    EXPECT_EQ(byName["whisper.cpp"].version, "1.9.1（npm の nodejs-whisper@0.3.1 から）");
    EXPECT_EQ(byName["whisper.cpp"].license, "MIT");
    EXPECT_NE(byName["whisper.cpp"].text.find("Permission is hereby granted"), std::string::npos);

    AboutView view(AppInfo{}, file, std::nullopt);
    view.load();
    EXPECT_EQ(view.notices(), notices);
    EXPECT_EQ(view.emptyHint(), nullptr);
    bool shown = false;
    // Looks for a label with exactly this text, wherever it sits in the view.
    for (const auto* label : view.findChildren<QLabel*>())
        shown = shown || label->text() == "whisper.cpp";
    EXPECT_TRUE(shown);
}

#endif

}  // namespace
}  // namespace quillmere
