/*
 * Checks that saved split view frames are dropped when a pane is taller than the tallest screen,
 * and covers the reading of one frame text, the boolean defaults and two widget helpers. The main
 * test writes a list of frame texts into fresh ini-backed defaults, runs the repair with made-up
 * screen heights and looks whether the key is still there. The remaining tests are independent of
 * each other and share no state.
 */
#include "QuillmereUI/Desktop/SplitViewRepair.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

using testing::TempDir;

// The settings path is built from dir, so dir has to stand first. Members are destroyed in
// reverse, which closes the settings before the folder object goes.
struct DefaultsFixture {
    TempDir dir;
    UserDefaults defaults{std::make_unique<QSettings>(
        QString::fromStdString((dir / "defaults.ini").string()), QSettings::IniFormat)};
};

// Each height goes in unchanged as the fourth field, so padding such as "  3000.0  " or a missing
// decimal part reaches the parser as written.
QStringList frames(const QStringList& heights) {
    QStringList texts;
    for (const QString& height : heights)
        texts << QString("0.000000, 0.000000, 210.000000, %1, NO, NO").arg(height);
    return texts;
}

// One frame over the limit costs the whole list: 1117 and 2400 on a screen of 1117 remove the key,
// while 1117 twice keeps it, since only greater counts. A frame whose height cannot be read never
// counts as too tall.
TEST(SplitViewRepairTests, RemovesOnlyFramesTallerThanTheTallestScreen) {
    struct Case {
        const char* name;
        std::vector<double> screens;
        QVariant stored;
        bool kept;
    };
    const QString key = splitViewFramesPrefix + " ConversationBrowser";
    const Case cases[] = {
        {"too tall for the screen", {1117}, frames({"1117.000000", "2400.000000"}), false},
        {"all within", {1117}, frames({"900.000000", "900.000000"}), true},
        {"exactly the limit", {1117}, frames({"1117.000000", "1117"}), true},
        {"tallest of several screens", {800, 1440}, frames({"1400.0", "1300.0"}), true},
        {"no screen: 2000 is the limit", {}, frames({"1999.5", "2000"}), true},
        {"no screen: above 2000", {}, frames({"2000.5", "100"}), false},
        {"fewer than four fields", {1117}, QStringList{"0, 0, 5000", "1, 2, 3"}, true},
        {"fourth field not a number", {1117}, QStringList{"0, 0, 210, 5000px", "0,0,1,x"}, true},
        {"spaces around the number", {1117}, frames({"  3000.0  ", "10"}), false},
        {"empty pieces are dropped", {1117}, QStringList{"0,,0,,210,,3000", "0,0,1,2"}, false},
        {"not a list of texts", {1117}, QVariant(5000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DefaultsFixture f;
        f.defaults.setValue(key, c.stored);
        // 9000 is above every limit used here, so this key survives only because its name lacks
        // the split view prefix.
        f.defaults.setValue("NSWindow Frame main", frames({"9000", "9000"}));
        discardBrokenSplitViewFrames(f.defaults, c.screens);
        EXPECT_EQ(f.defaults.value(key).isValid(), c.kept);
        EXPECT_TRUE(f.defaults.value("NSWindow Frame main").isValid());  // other keys stay
    }
}

TEST(SplitViewRepairTests, FrameHeightIsTheFourthField) {
    struct Case {
        const char* frame;
        std::optional<double> height;
    };
    const Case cases[] = {
        {"0.000000, 0.000000, 210.000000, 2400.000000, NO, NO", 2400},
        {"1,2,3,4", 4},
        {"1, 2, 3", std::nullopt},
        {"1,2,3,four", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(splitViewFrameHeight(c.frame), c.height);
    }
}

// Going from unset to true counts as a change, the second true does not, and false does again: two
// signals for three calls.
TEST(UserDefaultsTests, BooleansAnnounceOnlyChangesAndSurviveReopening) {
    TempDir dir;
    const QString path = QString::fromStdString((dir / "defaults.ini").string());
    {
        UserDefaults defaults(std::make_unique<QSettings>(path, QSettings::IniFormat));
        EXPECT_FALSE(defaults.boolValue("summaryPanelShown"));
        EXPECT_TRUE(defaults.boolValue("summaryPanelShown", true));
        QSignalSpy changed(&defaults, &UserDefaults::changed);
        defaults.setBool("summaryPanelShown", true);
        defaults.setBool("summaryPanelShown", true);
        defaults.setBool("summaryPanelShown", false);
        EXPECT_EQ(changed.count(), 2);
    }
    // The block above has destroyed the first object, which writes its settings out. The fallback
    // is true here, so reading false proves that the stored value was found.
    UserDefaults reopened(std::make_unique<QSettings>(path, QSettings::IniFormat));
    EXPECT_FALSE(reopened.boolValue("summaryPanelShown", true));
}

TEST(FieldStyleTests, ColumnHeightIdealIsNotAMinimum) {
    auto* label = new QLabel("x");
    std::unique_ptr<ColumnHeight> column(columnHeight(label));
    EXPECT_EQ(column->sizeHint().height(), 400);
    // The zero minimum is what lets the column be resized to 120, far below its ideal of 400.
    EXPECT_EQ(column->minimumSizeHint(), QSize(0, 0));
    column->resize(300, 120);
    column->show();
    EXPECT_EQ(column->height(), 120);
    EXPECT_EQ(label->y(), 0);  // content at the top
}

TEST(FieldStyleTests, InputFieldIsPaddedOnAPlate) {
    QLineEdit field;
    InputFieldStyle::apply(field);
    EXPECT_FALSE(field.hasFrame());
    // indexOf gives -1 when the text does not occur.
    EXPECT_NE(field.styleSheet().indexOf("padding: 5px 7px"), -1);
    EXPECT_NE(field.styleSheet().indexOf("border-radius: 6px"), -1);
}

}  // namespace
}  // namespace quillmere
