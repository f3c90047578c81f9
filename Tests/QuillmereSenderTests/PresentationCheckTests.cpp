/*
 * Checks how a snapshot of the screen is turned into a reason for a running presentation, or into
 * none, and how that reason is worded. The snapshots are plain values, so no real display or
 * window is needed. Mirroring is decided first, then the frontmost app with a hidden menu bar,
 * then windows that cover a display.
 */
#include "QuillmereSender/PresentationCheck.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace PresentationCheck;

const std::string keynote = "com.apple.iWork.Keynote";
// Identifiers are compared exactly, including this lower-case p; the case spelled "PowerPoint"
// below expects no reason.
const std::string powerPoint = "com.microsoft.Powerpoint";
const Rect fullHD{0, 0, 1920, 1080};

TEST(PresentationCheckTests, ReasonFollowsItsRulesInOrder) {
    struct Case {
        const char* name;
        Snapshot snapshot;
        std::optional<Reason> expected;
    };
    // Snapshots list mirroring, frontmost app, hidden menu bar, displays and windows. A window may
    // miss each edge by one point: {1, 1, 1918, 1078} ends at 1919 and 1079 on a 1920 by 1080
    // display and still covers it. Starting at x = 2 is too far, even though that window ends
    // exactly at 1920. Displays with zero width or height are skipped, since any window would
    // cover them.
    const Case cases[] = {
        {"nothing", Snapshot(), std::nullopt},
        {"mirroring wins over a covering slideshow",
         {true, std::nullopt, false, {fullHD}, {{powerPoint, fullHD}}},
         Reason::mirroring()},
        {"presentation app in front with the menu bar hidden, no windows",
         {false, keynote, true, {}, {}},
         Reason::slideshow(keynote)},
        {"presentation app in front with the menu bar shown",
         {false, keynote, false, {fullHD}, {{keynote, {100, 100, 800, 600}}}},
         std::nullopt},
        {"another app in front with the menu bar hidden",
         {false, std::string("org.example.Player"), true, {}, {}},
         std::nullopt},
        {"exactly covering window",
         {false, std::nullopt, false, {fullHD}, {{powerPoint, fullHD}}},
         Reason::slideshow(powerPoint)},
        {"one point short at each edge still covers",
         {false, std::nullopt, false, {fullHD}, {{powerPoint, {1, 1, 1918, 1078}}}},
         Reason::slideshow(powerPoint)},
        {"two points off does not cover",
         {false, std::nullopt, false, {fullHD}, {{powerPoint, {2, 0, 1918, 1080}}}},
         std::nullopt},
        {"a window larger than the display covers it",
         {false, std::nullopt, false, {fullHD}, {{keynote, {-10, -10, 2000, 1200}}}},
         Reason::slideshow(keynote)},
        {"second display covered",
         {false,
          std::nullopt,
          false,
          {fullHD, {1920, 0, 1280, 800}},
          {{keynote, {1920, 0, 1280, 800}}}},
         Reason::slideshow(keynote)},
        {"a display without area is never covered",
         {false, std::nullopt, false, {{0, 0, 0, 1080}, {0, 0, 1920, 0}}, {{keynote, fullHD}}},
         std::nullopt},
        {"covering window of an app not listed",
         {false, std::nullopt, false, {fullHD}, {{"org.example.Player", fullHD}}},
         std::nullopt},
        {"identifiers differ in letter case",
         {false,
          std::string("com.microsoft.PowerPoint"),
          true,
          {fullHD},
          {{"com.microsoft.PowerPoint", fullHD}}},
         std::nullopt},
        {"the first covering window names the reason",
         {false, std::nullopt, false, {fullHD}, {{powerPoint, fullHD}, {keynote, fullHD}}},
         Reason::slideshow(powerPoint)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are optional, so a case expecting nullopt fails on any reason at all.
        EXPECT_EQ(reason(c.snapshot), c.expected);
    }
}

TEST(PresentationCheckTests, LinuxPresentationProgramsCountBesideTheOthers) {
    EXPECT_TRUE(PresentationCheck::apps().contains("libreoffice-impress"));
    EXPECT_TRUE(PresentationCheck::apps().contains(keynote));
    // No displays or windows are set, so the frontmost app and the hidden menu bar alone must give
    // the reason.
    Snapshot snapshot;
    snapshot.frontmostApp = "libreoffice-impress";
    snapshot.frontmostHidesMenuBar = true;
    EXPECT_EQ(reason(snapshot), Reason::slideshow("libreoffice-impress"));
}

TEST(PresentationCheckTests, LabelsNameTheApplication) {
    EXPECT_EQ(Reason::mirroring().label(), "画面をミラーリングしています");
    EXPECT_EQ(Reason::slideshow(keynote).label(), "Keynote で発表しています");
    EXPECT_EQ(Reason::slideshow(powerPoint).label(), "PowerPoint で発表しています");
    EXPECT_EQ(Reason::slideshow("libreoffice-impress").label(),
              "LibreOffice Impress で発表しています");
    // An identifier without a known display name appears in the label as it is.
    EXPECT_EQ(Reason::slideshow("org.example.Slides").label(),
              "org.example.Slides で発表しています");
}

}  // namespace
}  // namespace quillmere
