// The welcome window: consent through the default button or Return, "あとで", and where consent
// leads on a paired, an unpaired and a not yet checked recorder.

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/WelcomeView.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"

namespace quillmere {
namespace {

using testing::RecorderModelHarness;

/// What the window asked of the application, in order: "open main", "dismiss welcome",
/// "activate".
struct Recorded {
    std::vector<std::string> actions;

    // The callbacks hold this object's address, so it must outlive the context and any view that
    // calls them; the tests declare it before both. Quitting is recorded too, so an unexpected
    // quit would break the comparison of the action lists.
    RecorderContext context(RecorderModel& model) {
        return RecorderContext{
            model,
            [this](const QString& id) { actions.push_back("open " + id.toStdString()); },
            [this](const QString& id) { actions.push_back("dismiss " + id.toStdString()); },
            [this] { actions.push_back("activate"); },
            [this] { actions.push_back("quit"); },
            [](const std::string&) { return false; }};
    }
};

// What the recorder knows about its library when the window opens. A missing status is kept apart
// from an unpaired one because consent has to work before the first cycle has finished.
enum class Link { noStatusYet, unpaired, paired };

// Adjusts the harness before make() builds the model from it. The unpaired case changes nothing,
// so it relies on the harness's own status having no library.
std::shared_ptr<RecorderModel> makeModel(RecorderModelHarness& harness, Link link) {
    if (link == Link::noStatusYet)
        harness.senderExecutor = [](std::function<void()>) {};  // no cycle ever finishes
    if (link == Link::paired)
        harness.shapeStatus = [](Sender::Status& status) {
            status.library = Card::make("LIBRARY-CARD", "書斎の Quillmere", "key", Date(1e9));
        };
    return harness.make();
}

// Sends the key press directly to the target, so its handling is over when this returns. sendEvent
// does not take ownership, which is why the event can live on the stack.
void pressReturn(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
}

TEST(WelcomeViewTests, ConsentStartsRecordingAndLeadsAnUnpairedRecorderToPairing) {
    enum class How { button, returnKey, returnOnLater };
    struct Case {
        const char* label;
        Link link;
        How how;
        std::vector<std::string> actions;
    };
    // The lists are compared whole, so order counts: the welcome window closes, then the main
    // window opens, then the application comes forward. A paired recorder gets the first step
    // alone.
    const std::vector<std::string> toPairing{"dismiss welcome", "open main", "activate"};
    const std::vector<Case> cases{
        {"unpaired, button", Link::unpaired, How::button, toPairing},
        {"no status yet, button", Link::noStatusYet, How::button, toPairing},
        {"paired, button", Link::paired, How::button, {"dismiss welcome"}},
        {"unpaired, Return", Link::unpaired, How::returnKey, toPairing},
        {"paired, Return", Link::paired, How::returnKey, {"dismiss welcome"}},
        // Return is the window's default action wherever the keyboard focus is.
        {"unpaired, Return on あとで", Link::unpaired, How::returnOnLater, toPairing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RecorderModelHarness harness;
        auto model = makeModel(harness, c.link);
        // Starting on a page that is neither the default nor pairing makes both outcomes visible:
        // a paired recorder stays on mirror, the others move to pairing.
        model->setPage(RecorderPage::mirror);
        Recorded recorded;
        RecorderContext context = recorded.context(*model);
        WelcomeView view(context);
        switch (c.how) {
        case How::button:
            view.consentButton()->click();
            break;
        case How::returnKey:
            pressReturn(&view);
            break;
        case How::returnOnLater:
            pressReturn(view.laterButton());
            break;
        }
        // Runs the work the model has posted before its state and stored settings are read.
        harness.main->pump();
        EXPECT_EQ(recorded.actions, c.actions);
        EXPECT_TRUE(model->consentGiven());
        // Consent must be stored as well as held in the model; the flag alone would not show that.
        EXPECT_EQ(harness.stored(*model, "recorder_consent"), "1");
        EXPECT_EQ(model->state(), RecorderModel::State::recording);
        EXPECT_EQ(model->page(),
                  c.link == Link::paired ? RecorderPage::mirror : RecorderPage::pairing);
    }
}

TEST(WelcomeViewTests, LaterClosesTheWindowAndStoresAndStartsNothing) {
    RecorderModelHarness harness;
    auto model = makeModel(harness, Link::unpaired);
    Recorded recorded;
    RecorderContext context = recorded.context(*model);
    WelcomeView view(context);
    view.laterButton()->click();
    harness.main->pump();

    // Closing is the one action: the main window is not opened and the application is not brought
    // forward.
    EXPECT_EQ(recorded.actions, std::vector<std::string>{"dismiss welcome"});
    EXPECT_FALSE(model->consentGiven());
    // Putting the decision off leaves no value at all, not a stored refusal.
    EXPECT_EQ(harness.stored(*model, "recorder_consent"), std::nullopt);
    EXPECT_NE(model->state(), RecorderModel::State::recording);
    // The capture engine exists even without consent, and the next line dereferences it, so a null
    // one must end the test here.
    ASSERT_TRUE(harness.capture);
    EXPECT_EQ(harness.capture->starts, 0);
    // The page is still the one a new model starts with; only consent leads to pairing.
    EXPECT_EQ(model->page(), RecorderPage::recording);
}

// Labels may sit inside nested widgets, so each right edge is mapped into the window's coordinates
// before it is compared. It has to end at least 24 pixels short of the fixed width.
TEST(WelcomeViewTests, ShowingTheWindowBringsTheApplicationForwardAndItKeepsItsWidth) {
    RecorderModelHarness harness;
    auto model = makeModel(harness, Link::unpaired);
    Recorded recorded;
    RecorderContext context = recorded.context(*model);
    WelcomeView view(context);
    view.show();
    // Lets the events caused by showing the window run, so that the activation is recorded and the
    // layout is settled before either is checked.
    QApplication::processEvents();
    EXPECT_EQ(recorded.actions, std::vector<std::string>{"activate"});
    EXPECT_EQ(view.width(), WelcomeView::fixedWidth);
    // Every text wraps inside the window instead of widening it.
    for (const QLabel* label : view.findChildren<QLabel*>())
        EXPECT_LE(label->mapTo(&view, QPoint(label->width(), 0)).x(), WelcomeView::fixedWidth - 24)
            << label->text().toStdString();
    view.hide();
}

}  // namespace
}  // namespace quillmere
