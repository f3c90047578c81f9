/*
 * Checks where the program keeps its files: how the library and recorder roots follow from
 * environment variables, which paths lie below them, and which stored audio names are turned into
 * a path at all. The tests of the roots set the variables through scoped guards and only compare
 * paths. Those about folder creation, modes and links work on a real temporary directory, because
 * their outcome depends on the file system. Day folders and a few fixed product and platform
 * values follow at the end.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Platform.hpp"
#include "QuillmereCore/System/Product.hpp"
#include "Support/LocalTime.hpp"
#include "Support/TempDir.hpp"

using namespace quillmere;
using quillmere::testing::ScopedEnv;
using quillmere::testing::TempDir;

namespace {

using quillmere::testing::localTime;

}  // namespace

TEST(AppPathsTests, DefaultRootFollowsQuillmereHomeThenXdgDataHome) {
    // HOME is fixed so that the expected paths do not depend on the account running the tests.
    ScopedEnv home("HOME", "/home/tester");
    struct Case {
        const char* quillmereHome;
        const char* xdgDataHome;
        std::filesystem::path expected;
    };
    // A null pointer means the variable is not set. The two variables treat relative values
    // differently: QUILLMERE_HOME is used as it stands, while a relative XDG_DATA_HOME is passed
    // over in favour of .local/share under HOME.
    const Case cases[] = {
        {"/data/lib", "/xdg", "/data/lib"},
        {"~/Lib", nullptr, "/home/tester/Lib"},
        {"~", nullptr, "/home/tester"},
        {"rel/lib", nullptr, "rel/lib"},  // taken as given, relative to the working folder
        {"", "/xdg", "/xdg/Quillmere"},   // empty counts as not set
        {nullptr, "/xdg", "/xdg/Quillmere"},
        {nullptr, "relative/xdg", "/home/tester/.local/share/Quillmere"},
        {nullptr, "", "/home/tester/.local/share/Quillmere"},
        {nullptr, nullptr, "/home/tester/.local/share/Quillmere"},
    };
    for (const auto& c : cases) {
        // The null checks are needed because building a std::string from a null pointer is
        // undefined behaviour.
        SCOPED_TRACE(std::string(c.quillmereHome ? c.quillmereHome : "(unset)") + " / " +
                     (c.xdgDataHome ? c.xdgDataHome : "(unset)"));
        ScopedEnv q("QUILLMERE_HOME", c.quillmereHome);
        ScopedEnv x("XDG_DATA_HOME", c.xdgDataHome);
        EXPECT_EQ(AppPaths::default_().root, c.expected);
    }
}

TEST(AppPathsTests, RecorderRootFollowsRecorderHomeAndIgnoresTheLibrarysHome) {
    ScopedEnv home("HOME", "/home/tester");
    // Stays set through all cases, yet no expected path contains /data/lib: the recorder never
    // follows the library's variable.
    ScopedEnv library("QUILLMERE_HOME", "/data/lib");
    struct Case {
        const char* recorderHome;
        const char* xdgDataHome;
        std::filesystem::path expected;
    };
    // The recorder has its own folder name under the shared data home, so by default its files
    // stay apart from the library's.
    const Case cases[] = {
        {"/data/rec", "/xdg", "/data/rec"},
        {"~/Rec", nullptr, "/home/tester/Rec"},
        {"", "/xdg", "/xdg/Quillmere Recorder"},  // empty counts as not set
        {nullptr, nullptr, "/home/tester/.local/share/Quillmere Recorder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.recorderHome ? c.recorderHome : "(unset)"));
        ScopedEnv r("QUILLMERE_RECORDER_HOME", c.recorderHome);
        ScopedEnv x("XDG_DATA_HOME", c.xdgDataHome);
        EXPECT_EQ(AppPaths::recorder().root, c.expected);
        EXPECT_EQ(AppPaths::recorder().recording(), c.expected / "recording");
    }
}

TEST(AppPathsTests, TildeWithUserNameExpandsToThatUsersHome) {
    // Relies on the system's user list giving /root as the home of root.
    ScopedEnv q("QUILLMERE_HOME", "~root/Lib");
    EXPECT_EQ(AppPaths::default_().root, std::filesystem::path("/root/Lib"));
    // Covers the same variable with a second guard. For a name the system does not know, the text
    // is left as it is, giving a relative path that begins with the tilde.
    ScopedEnv unknown("QUILLMERE_HOME", "~no-such-user-here/Lib");
    EXPECT_EQ(AppPaths::default_().root, std::filesystem::path("~no-such-user-here/Lib"));
}

TEST(AppPathsTests, DerivedLocations) {
    const AppPaths paths(std::filesystem::path("/r"));
    EXPECT_EQ(paths.database(), std::filesystem::path("/r/quillmere.sqlite"));
    EXPECT_EQ(paths.audio(), std::filesystem::path("/r/audio"));
    EXPECT_EQ(paths.accessLog(), std::filesystem::path("/r/ai_access_log.sqlite"));
    EXPECT_EQ(paths, AppPaths(std::filesystem::path("/r")));
    EXPECT_NE(paths, AppPaths(std::filesystem::path("/s")));
    // Equal paths must hash alike, or AppPaths could not serve as a key in an unordered container.
    EXPECT_EQ(std::hash<AppPaths>{}(paths),
              std::hash<AppPaths>{}(AppPaths(std::filesystem::path("/r"))));
}

TEST(AppPathsTests, AudioURLStaysInsideTheAudioFolder) {
    const AppPaths paths(std::filesystem::path("/r"));
    struct Case {
        const char* stored;
        std::optional<std::filesystem::path> expected;
    };
    // Only a whole component of ".." is refused, so "a..b.m4a" passes. Absolute names, "."
    // components, doubled slashes and a trailing slash are refused too, instead of being tidied
    // into a usable path. The folder /r need not exist for this.
    const Case cases[] = {
        {"2026/01/05/a.m4a", std::filesystem::path("/r/audio/2026/01/05/a.m4a")},
        {"a..b.m4a", std::filesystem::path("/r/audio/a..b.m4a")},
        {"chunks/2026/01/05/c.m4a", std::filesystem::path("/r/audio/chunks/2026/01/05/c.m4a")},
        {"", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"//x", std::nullopt},
        {"../quillmere.sqlite", std::nullopt},
        {"2026/../../x", std::nullopt},
        {"a/..", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"2026/./a.m4a", std::nullopt},
        {"2026//a.m4a", std::nullopt},
        {"2026/01/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(paths.audioURL(c.stored), c.expected);
    }
    // A NUL would cut the path short where the system reads it.
    for (std::string_view withNul : {std::string_view("a.m4a\0", 6), std::string_view("..\0", 3),
                                     std::string_view("a.m4a\0.txt", 10)}) {
        // Traces the length, since the text holds a NUL. The views are built with explicit lengths
        // for the same reason: without them each would end before the NUL and the case would test
        // an ordinary name.
        SCOPED_TRACE(withNul.size());
        EXPECT_EQ(paths.audioURL(withNul), std::nullopt);
    }
}

TEST(AppPathsTests, AudioURLTakesOnlyRegularFilesReachedWithoutLinks) {
    TempDir dir;
    const AppPaths paths(dir / "root");
    paths.createDirectories();
    std::filesystem::create_directories(paths.audio() / "2026/01");
    // The stream is a temporary, so the file is written and closed by the end of the statement and
    // exists for the checks below.
    std::ofstream(paths.audio() / "2026/01/a.m4a") << "x";
    std::ofstream(dir / "secret.txt") << "x";
    std::filesystem::create_symlink(dir / "secret.txt", paths.audio() / "2026/01/link.m4a");
    // Links back to the temporary directory, so "out/secret.txt" names a real regular file. It
    // must still be refused because a folder on the way is a link.
    std::filesystem::create_directory_symlink(dir.path(), paths.audio() / "out");
    struct Case {
        const char* stored;
        bool accepted;
    };
    // Names that do not exist yet are accepted, as the path is also needed before a file is
    // written. A missing file behind a linked folder is not, so the folders on the way are checked
    // even when the last part is absent.
    const Case cases[] = {
        {"2026/01/a.m4a", true},
        {"2026/01/not-yet.m4a", true},  // a file still to be written
        {"2027/02/not-yet.m4a", true},  // in folders still to be made
        {"2026/01", false},             // a folder
        {"2026", false},
        {"2026/01/link.m4a", false},  // a link to a file outside
        {"out/secret.txt", false},    // through a linked folder
        {"out/missing.m4a", false},
        {"2026/01/a.m4a/deeper", false},  // a file used as a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(paths.audioURL(c.stored).has_value(), c.accepted);
    }
}

TEST(AppPathsTests, NewFoldersAreTheOwnersAloneWhateverTheUmask) {
    // A mask of 0 would leave new folders open to everyone. 0277 takes away the owner's write bit,
    // turning 0777 into 0500, so nothing could be created inside unless the mode is set
    // explicitly.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        // The umask belongs to the whole process. It has to be put back before any assertion can
        // leave the test, which is why an exception is caught and kept as text until then.
        const mode_t old = ::umask(mask);
        const AppPaths paths(dir / "new" / "root");
        std::optional<std::string> failure;
        try {
            paths.createDirectories();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        ::umask(old);
        ASSERT_EQ(failure, std::nullopt);
        // The parent "new" is in the list as well: folders made on the way to the root get the
        // same mode.
        for (const auto& folder : {dir / "new", paths.root, paths.audio(), paths.keys()}) {
            SCOPED_TRACE(folder.string());
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            // The mask 07777 takes in the set-id and sticky bits, so none of those may be set
            // either.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
    // A folder that exists keeps the mode its owner gave it.
    TempDir dir;
    std::filesystem::create_directories(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0755);
    AppPaths(dir / "shared").createDirectories();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(AppPathsTests, DayDirectoryOfTimesTheCalendarCannotPlaceIsAllZeros) {
    // Besides NaN and the infinities, 1e300 and -1e19 lie outside a signed 64-bit integer, whose
    // lowest value is about -9.2e18. Converting such a double to an integer is undefined in C++,
    // so these values have to be caught before any conversion.
    for (double v :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), 1e300, -1e19}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(AppPaths::dayDirectory(Date(v)), "0000/00/00");
    }
}

TEST(AppPathsTests, CreateDirectoriesMakesRootAndAudioAndReportsFailure) {
    TempDir dir;
    const AppPaths paths(dir / "a" / "b");
    paths.createDirectories();
    paths.createDirectories();  // existing folders are fine
    EXPECT_TRUE(std::filesystem::is_directory(paths.audio()));

    // A regular file stands where a parent folder is needed, so the root cannot be made and the
    // exception has to reach the caller.
    std::ofstream(dir / "file") << "x";
    EXPECT_THROW(AppPaths(dir / "file" / "root").createDirectories(),
                 std::filesystem::filesystem_error);
}

TEST(AppPathsTests, DayDirectoryUsesTheLocalCalendarDay) {
    // The times are built from local calendar fields, so the expected days hold in whatever time
    // zone the test runs. Month and day are padded to two digits.
    EXPECT_EQ(AppPaths::dayDirectory(localTime(2026, 1, 5, 9, 0)), "2026/01/05");
    // Half past eleven at night is already the next day in UTC for zones behind it, so a day taken
    // from UTC would fail there.
    EXPECT_EQ(AppPaths::dayDirectory(localTime(2026, 3, 7, 23, 30)), "2026/03/07");
    // Years below 1000 are padded to four digits, which keeps folder names in date order when
    // sorted as text.
    EXPECT_EQ(AppPaths::dayDirectory(localTime(999, 12, 31, 12, 0)), "0999/12/31");
}

TEST(ProductTests, FactsOfThisBuild) {
    // Has to be changed together with the version constant, or this test fails.
    EXPECT_EQ(Product::version, "0.9.0");
    // This build has no feedback link, so callers must be ready for nullopt.
    EXPECT_EQ(Product::feedbackLink(), std::nullopt);
    EXPECT_EQ(Platform::thisDevice, "このコンピュータ");
    EXPECT_EQ(Platform::deviceWord, "コンピュータ");
}
