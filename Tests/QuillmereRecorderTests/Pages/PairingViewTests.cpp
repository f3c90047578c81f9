/*
 * Drives the pairing page as a real widget over a recorder model on the harness, then checks both
 * what the page shows and what the model and its sender hold. A test sets up its fakes first, then
 * calls make() for the model and context, then show() for the page, which is handed that context.
 * Input goes through the widgets, and the page is read only after pumping, so that queued model
 * work and Qt events have reached the labels. Rows that depend on the sender's status are fed by
 * shaping that status and running a tick.
 */
#include "QuillmereRecorder/Pages/PairingView.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereRecorderTests/Fakes/FakeCarrier.hpp"
#include "QuillmereRecorderTests/Fakes/LoopbackLibrary.hpp"
#include "QuillmereRecorderTests/Pages/PageFixture.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/Checked.hpp"

namespace quillmere {
namespace {

using testing::buttons;
using testing::shows;

// Members are destroyed in reverse order and bases last, so the page goes first, then the planned
// work, then the fixture's context and model. Keep view as the last member: the page is handed
// *context and a callback that writes into planned.
class PairingViewTests : public ::testing::Test, public testing::PageFixture {
protected:
    /// The page as the main window shows it, with the test's own timer.
    PairingView& show() {
        view = std::make_unique<PairingView>(*context, nullptr,
                                             [this](double seconds, std::function<void()> work) {
                                                 // The page's delayed work is kept instead of being
                                                 // run by a clock, so a test decides when the delay
                                                 // is over by calling work() itself.
                                                 planned.push_back({seconds, std::move(work)});
                                             });
        view->resize(760, 1400);
        view->show();
        pump();
        return *view;
    }
    QLineEdit& field(const char* name) { return *view->findChild<QLineEdit*>(name); }
    QWidget* child(const char* name) { return view->findChild<QWidget*>(name); }
    // False for a hidden widget and for one that was not built, so a negative check accepts
    // either. A test that cares about the difference has to look the child up itself.
    bool visible(const char* name) {
        QWidget* widget = child(name);
        return widget && widget->isVisible();
    }
    // Replaces the whole text and emits the signal directly, so neither focus nor key events are
    // involved. The single pump is enough where the fake hello answers at once; results from a
    // process or a server need pumpUntil() afterwards.
    void submit(QLineEdit& edit, const QString& text) {
        edit.setText(text);
        emit edit.returnPressed();
        pump();
    }

    struct Planned {
        double seconds;
        std::function<void()> work;
    };
    std::vector<Planned> planned;
    std::unique_ptr<PairingView> view;
};

Card libraryCard(const std::string& name = "書斎の Mac") { return Identity::make(name).card(); }

// Ten entries go through one page in turn. Exactly 64 hexadecimal digits count as a node code; 63
// or 65 are taken as a host name, and an entry that cannot be read as an address gives a notice
// and no hello.
TEST_F(PairingViewTests, TheAddressFieldTakesANodeCodeFirstThenAnAddress) {
    testing::FakeCarrier carrier(harness.home / "carriers-bin");
    harness.carrierFolder = carrier.folder();
    const std::string node(64, 'a');
    const std::string hex63 = std::string(63, 'b');
    const std::string hex65 = std::string(65, 'c');
    carrier.setMode(node, "ready", 41234);
    make();
    show();

    struct Case {
        std::string typed;
        std::string fieldAfter;             // what the field shows afterwards
        std::optional<std::string> hello;   // the address asked for its card
        std::optional<std::string> notice;  // the notice shown instead
    };
    // Four groups of four letters plus 48 more make 64, in mixed case, with blanks, a line break,
    // a tab and backticks around them. Normalising drops all but the letters and lowers them,
    // which leaves the 64 letters of node.
    const std::string spacedNode = "`AAAA aaaa\nAAAA\taaaa " + std::string(48, 'A') + "`";
    const Case cases[] = {
        {spacedNode, node, "http://127.0.0.1:41234", std::nullopt},
        {hex63, hex63, "http://" + hex63 + ":8124", std::nullopt},
        {hex65, hex65, "http://" + hex65 + ":8124", std::nullopt},
        {"library.local", "library.local", "http://library.local:8124", std::nullopt},
        {"library.local:9000", "library.local:9000", "http://library.local:9000", std::nullopt},
        {"https://library.local:9000/box/x", "https://library.local:9000/box/x",
         "https://library.local:9000", std::nullopt},
        {"  100.64.0.5 ", "  100.64.0.5 ", "http://100.64.0.5:8124", std::nullopt},
        {"", "", std::nullopt, "アドレスが読めません: "},
        {"ftp://library.local", "ftp://library.local", std::nullopt,
         "アドレスが読めません: ftp://library.local"},
        {"http://", "http://", std::nullopt, "アドレスが読めません: http://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // The cases share the page and the model, so the record and the notice of the previous one
        // are cleared first; otherwise the wait below could end on an old address.
        hellos.clear();
        model->setNotice(std::nullopt);
        submit(field("address"), QString::fromStdString(c.typed));
        if (c.hello) {
            ASSERT_TRUE(pumpUntil([&] { return !hellos.empty(); }));
        }
        EXPECT_EQ(field("address").text().toStdString(), c.fieldAfter);
        EXPECT_EQ(hellos,
                  c.hello ? std::vector<std::string>{*c.hello} : std::vector<std::string>{});
        if (c.notice) {
            EXPECT_EQ(model->notice(), c.notice);
            EXPECT_TRUE(shows(*view, *c.notice));
        }
    }
    // The node code went to the direct carrier, normalised.
    EXPECT_EQ(model->p2pNode(), node);
}

TEST_F(PairingViewTests, TheP2PLabelShowsTheCarrierStateWhileNothingIsPaired) {
    testing::FakeCarrier carrier(harness.home / "carriers-bin");
    harness.carrierFolder = carrier.folder();
    const std::string node(64, 'd');
    carrier.setMode(node, "fail");
    make();
    show();
    submit(field("address"), QString::fromStdString(std::string(64, 'D')));
    // The carrier reports its error and ends with 1.
    ASSERT_TRUE(pumpUntil([&] { return model->p2pState() == "P2P の部品が止まりました（1）"; }));
    // pumpUntil() stops as soon as the model has the state; one more pump lets the page redraw its
    // label from it.
    pump();
    EXPECT_TRUE(visible("p2pLabel"));
    EXPECT_TRUE(shows(*view, "P2P: P2P の部品が止まりました（1）"));
}

TEST_F(PairingViewTests, ConnectIsDisabledForBlankTextOfAnyWidth) {
    make();
    show();
    struct Case {
        QString typed;
        bool enabled;
    };
    const Case cases[] = {
        {"", false},
        {" ", false},
        {"\t \t", false},
        {"\u3000", false},
        {" \u00A0 ", false},
        {"a", true},
        {"\n", true},  // a line break is text here: a pasted
                       // code may hold one
        {" x ", true},
    };
    auto* button = view->findChild<QAbstractButton*>("connectButton");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        field("address").setText(c.typed);
        EXPECT_EQ(button->isEnabled(), c.enabled);
        EXPECT_EQ(PairingView::canConnect(c.typed), c.enabled);
    }
}

// Runs one pairing against a library inside the test: the candidate is found, offered, confirmed,
// approved and removed. It stays a candidate in the model until the confirmation turns it into the
// sender's target, and the destination section shows only from then until the removal.
TEST_F(PairingViewTests, PairingAsksTheLibraryOnlyAfterTheUserConfirmedTheSameCode) {
    testing::LoopbackLibrary library;
    auto e = environment();
    // Replaces the fixture's recording hello with the real client, so hellos stays empty in this
    // test. It has to happen before make(), which hands the environment to the model.
    e.hello = [](const std::string& url, double timeout) { return BoxClient::hello(url, timeout); };
    // Real cycles against the library; the offer and hello run at once.
    e.sendCycle = [](Sender& sender, const std::vector<std::string>& alternates) {
        return sender.tick(alternates);
    };
    make(e);
    show();
    EXPECT_FALSE(visible("destinationSection"));
    EXPECT_TRUE(shows(*view, "送り先の Quillmere を選ぶ"));

    submit(field("address"), QString::fromStdString(library.url()));
    ASSERT_TRUE(pumpUntil([&] { return model->candidate().has_value(); }));
    pump();
    // The test works the code out itself from the library's card and the recorder's own, in that
    // order, so a page that used another card would not match.
    const std::string code =
        Card::checkCode(library.identity.card(), model->sender()->identity().card());
    EXPECT_TRUE(shows(*view, "「" + library.identity.card().name + "」が見つかりました"));
    EXPECT_TRUE(shows(*view, "確認コード " + code));
    ASSERT_EQ(buttons(*view, "登録を申し込む").size(), 1u);
    EXPECT_TRUE(buttons(*view, "同じ数字です").empty());

    // Applying hands over the card only: the library lists the request with the same code, and
    // nothing is saved as the destination yet.
    quillmere::testing::item(buttons(*view, "登録を申し込む"), 0)->click();
    ASSERT_TRUE(pumpUntil([&] { return model->candidate() && model->candidate()->offered; }));
    pump();
    // Read on the library's side: requests[0] is the recorder's card as it arrived, and its code
    // equals the one on the page. That is what makes comparing the two screens meaningful.
    const auto requests = library.receiver->scan().requests;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Card::checkCode(library.identity.card(), requests[0]), code);
    EXPECT_EQ(model->sender()->target(), std::nullopt);
    EXPECT_FALSE(model->candidate()->confirmed);
    EXPECT_TRUE(shows(*view, "確認コード " + code));

    // Only the confirmation makes it the destination, waiting for approval.
    ASSERT_EQ(buttons(*view, "同じ数字です").size(), 1u);
    quillmere::testing::item(buttons(*view, "同じ数字です"), 0)->click();
    ASSERT_TRUE(pumpUntil([&] { return model->status() && model->status()->library; }));
    pump();
    EXPECT_EQ(model->candidate(), std::nullopt);
    ASSERT_TRUE(model->sender()->target().has_value());
    EXPECT_EQ(model->sender()->target()->library, library.identity.card());
    EXPECT_TRUE(visible("destinationSection"));
    EXPECT_TRUE(shows(*view, "許可待ち・確認コード " + code));
    EXPECT_TRUE(shows(*view, "別の Quillmere にする"));

    // Approved on the library: the next cycle shows the approved line.
    library.receiver->approve(requests[0]);
    // The callback marks the end of this very cycle. Waiting for a status would end at once, as
    // one from before the approval is already there.
    bool cycled = false;
    model->tick([&] { cycled = true; });
    ASSERT_TRUE(pumpUntil([&] { return cycled; }));
    pump();
    EXPECT_TRUE(
        shows(*view, "許可済み・確認コード " + code + "・Quillmere がまだ取り込んでいない 0件"));

    // "外す" acts at once: the section goes and the header is the first one again.
    quillmere::testing::item(buttons(*view, "外す"), 0)->click();
    ASSERT_TRUE(pumpUntil([&] { return model->status() && !model->status()->library; }));
    pump();
    EXPECT_EQ(model->sender()->target(), std::nullopt);
    EXPECT_FALSE(visible("destinationSection"));
    EXPECT_TRUE(shows(*view, "送り先の Quillmere を選ぶ"));
}

// Both hellos use the same address, yet the second returns another card. A code belongs to a pair
// of cards, so the one worked out for the first library must not confirm the second.
TEST_F(PairingViewTests, AConfirmationOfAReplacedCandidateTrustsNothing) {
    int answers = 0;
    const Card first = libraryCard("一台目");
    const Card second = libraryCard("二台目");
    answer = [&](const std::string&) { return ++answers == 1 ? first : second; };
    make();
    show();
    submit(field("address"), "http://127.0.0.1:9");
    ASSERT_TRUE(model->candidate().has_value());
    // The offer cannot reach 127.0.0.1:9; the failure is told.
    quillmere::testing::item(buttons(*view, "登録を申し込む"), 0)->click();
    ASSERT_TRUE(pumpUntil([&] { return model->notice().has_value(); }));
    EXPECT_EQ(model->notice()->rfind("申し込めませんでした: ", 0), 0u);
    EXPECT_FALSE(model->candidate()->offered);
    EXPECT_TRUE(buttons(*view, "同じ数字です").empty());

    // A confirmation kept from the first library does not confirm the second.
    const std::string firstCode = Card::checkCode(first, model->sender()->identity().card());
    submit(field("address"), "http://127.0.0.1:9");
    EXPECT_EQ(model->candidate()->card, second);
    EXPECT_FALSE(model->confirmCandidate(firstCode));
    EXPECT_EQ(model->sender()->target(), std::nullopt);
}

TEST_F(PairingViewTests, TheDestinationRowFollowsTheStatus) {
    const Card library = libraryCard();
    struct Case {
        std::string name;
        std::function<void(Sender::Status&)> shape;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    };
    const std::string url = "http://books.local:8124";
    const auto paired = [library, url](Sender::Status& s) {
        s.library = library;
        s.url = url;
        s.reachable = true;
    };
    // The route line shows only if the route differs from the saved address. sendError shows when
    // the library is out of reach or its key changed; with a reachable library and an unchanged
    // key the page leaves it out.
    const Case cases[] = {
        {"approved, nothing waiting",
         [&](Sender::Status& s) {
             paired(s);
             s.libraryStatus = Box::PairingStatus::approved;
         },
         {"許可済み・確認コード " + Card::checkCode(library, Card()) +
          "・Quillmere "
          "がまだ取り込んでいない 0件"},
         {"許可待ち・確認コード " + Card::checkCode(library, Card())}},
        {"requested",
         [&](Sender::Status& s) {
             paired(s);
             s.libraryStatus = Box::PairingStatus::requested;
         },
         {"許可待ち・確認コード " + Card::checkCode(library, Card()),
          "Quillmere の画面（設定「ほかの機器」）に同じ数字が出ていれば、そちらで「許可」を押して"
          "ください"},
         {}},
        {"route equal to the address",
         [&](Sender::Status& s) {
             paired(s);
             s.route = url;
         },
         {"書斎の Mac", url},
         {"いまは " + url + " 経由で届いています"}},
        {"route of a carrier",
         [&](Sender::Status& s) {
             paired(s);
             s.route = "http://127.0.0.1:40000";
         },
         {"いまは http://127.0.0.1:40000 経由で届いています"},
         {}},
        {"reachable with a failed upload",
         [&](Sender::Status& s) {
             paired(s);
             s.sendError = "送れませんでした";
         },
         {},
         {"送れませんでした"}},
        {"unreachable",
         [&](Sender::Status& s) {
             paired(s);
             s.reachable = false;
             s.sendError = "届きません";
         },
         {"届きません"},
         {}},
        {"key changed",
         [&](Sender::Status& s) {
             paired(s);
             s.keyChanged = true;
             s.sendError = "鍵が変わりました";
         },
         {"鍵が変わりました"},
         {}},
    };
    make();
    show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page computes the code with this recorder's own card, here the empty one.
        harness.shapeStatus = [&c](Sender::Status& s) {
            s.me = Card();
            c.shape(s);
        };
        bool cycled = false;
        model->tick([&] { cycled = true; });
        ASSERT_TRUE(pumpUntil([&] { return cycled; }));
        pump();
        EXPECT_TRUE(visible("destinationSection"));
        for (const auto& text : c.shown)
            EXPECT_TRUE(shows(*view, text)) << text;
        for (const auto& text : c.absent)
            EXPECT_FALSE(shows(*view, text)) << text;
    }
}

TEST_F(PairingViewTests, FoundLibrariesOfferChoosingExceptForTheDestination) {
    const Card library = libraryCard();
    make();
    show();
    ASSERT_NE(harness.bonjour, nullptr);
    EXPECT_TRUE(visible("noneFound"));

    harness.shapeStatus = [&](Sender::Status& s) {
        s.library = library;
        s.url = "http://study.local:8124";
    };
    bool cycled = false;
    model->tick([&] { cycled = true; });
    ASSERT_TRUE(pumpUntil([&] { return cycled; }));
    using TXT = std::map<std::string, std::string>;
    harness.bonjour->deliver({
        {"書斎", TXT{{"host", "study.local"}, {"id", library.id}}},
        {"居間", TXT{{"host", "living.local"}, {"id", "0123456789abcdef"}, {"port", "9000"}}},
    });
    ASSERT_TRUE(pumpUntil([&] { return model->discovered().size() == 2; }));
    pump();
    EXPECT_FALSE(visible("noneFound"));
    EXPECT_TRUE(shows(*view, "送り先"));
    const auto choose = buttons(*view, "選ぶ");
    ASSERT_EQ(choose.size(), 1u);
    choose[0]->click();
    pump();
    // The address is put together from the announced host and port, 9000 here. The list holds
    // nothing else, so listing libraries alone asks none of them for a card.
    EXPECT_EQ(hellos, std::vector<std::string>{"http://living.local:9000"});
    EXPECT_EQ(model->notice(), "つながりません（living.local）: 応答がありません");
    EXPECT_TRUE(shows(*view, "つながりません（living.local）: 応答がありません"));
}

TEST_F(PairingViewTests, TheNameFieldFollowsTheOwnCardAndRenames) {
    make();
    show();
    ASSERT_TRUE(model->status().has_value());
    EXPECT_EQ(field("recorderName").text(), "Test Recorder");
    EXPECT_TRUE(visible("recorderID"));
    EXPECT_TRUE(shows(*view, model->status()->me.id));

    submit(field("recorderName"), "書斎の録音機");
    ASSERT_TRUE(pumpUntil([&] { return model->status()->me.name == "書斎の録音機"; }));
    EXPECT_EQ(model->sender()->identity().name, "書斎の録音機");
    EXPECT_EQ(field("recorderName").text(), "書斎の録音機");

    // Blank or unchanged names save nothing, show nothing and keep what was typed.
    for (const QString& typed : {QString("   "), QString(" 書斎の録音機 ")}) {
        submit(field("recorderName"), typed);
        EXPECT_EQ(model->sender()->identity().name, "書斎の録音機");
        EXPECT_EQ(model->notice(), std::nullopt);
        EXPECT_EQ(field("recorderName").text(), typed);
    }
}

TEST_F(PairingViewTests, WithoutTheRecordersDataThePageStillFindsLibraries) {
    harness.senderError = "開けません";
    answer = [](const std::string&) { return libraryCard(); };
    make();
    show();
    EXPECT_EQ(field("recorderName").text(), "Test Recorder");
    EXPECT_FALSE(visible("recorderID"));
    EXPECT_FALSE(visible("destinationSection"));
    submit(field("address"), "study.local");
    ASSERT_TRUE(model->candidate().has_value());
    EXPECT_TRUE(shows(*view, "「書斎の Mac」が見つかりました"));
    // A check code needs both cards. Without the recorder's own one the label is not built at all,
    // which is stricter than being hidden.
    EXPECT_EQ(view->findChild<QLabel*>("checkCode"), nullptr);
}

TEST_F(PairingViewTests, ASendCycleRunsEveryFiveSecondsOnlyWhileShown) {
    make();
    const auto before = harness.cycles.size();
    show();
    EXPECT_EQ(harness.cycles.size(), before + 1);  // the first cycle at once
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].seconds, 5);
    // Stands for the five seconds having passed: the work runs one cycle and plans the next, so
    // planned grows from one entry to two.
    planned[0].work();
    pump();
    EXPECT_EQ(harness.cycles.size(), before + 2);
    ASSERT_EQ(planned.size(), 2u);

    view->hide();
    // The work planned before hiding still comes due. It has to run no cycle and plan nothing
    // further, which ends the chain; planned therefore stays at two.
    planned[1].work();
    pump();
    EXPECT_EQ(harness.cycles.size(), before + 2);
    EXPECT_EQ(planned.size(), 2u);
}

TEST_F(PairingViewTests, RowsStayWhileCyclesChangeNothingAndTheCandidateOutlivesThePage) {
    answer = [](const std::string&) { return libraryCard(); };
    make();
    show();
    submit(field("address"), "study.local");
    ASSERT_EQ(buttons(*view, "登録を申し込む").size(), 1u);
    // QPointer turns null when its object is deleted, so it tells a kept button from a rebuilt one
    // with the same text, which a search by text could not.
    const QPointer<QAbstractButton> apply =
        quillmere::testing::item(buttons(*view, "登録を申し込む"), 0);

    // A cycle that changes nothing shown keeps the button the pointer may be on.
    bool cycled = false;
    model->tick([&] { cycled = true; });
    ASSERT_TRUE(pumpUntil([&] { return cycled; }));
    pump();
    ASSERT_FALSE(apply.isNull());
    EXPECT_TRUE(apply->isVisible());
    EXPECT_EQ(apply->window(), view.get());

    // The main window makes the page afresh on each change: the candidate is the model's.
    view.reset();
    show();
    EXPECT_TRUE(shows(*view, "「書斎の Mac」が見つかりました"));
    EXPECT_EQ(buttons(*view, "登録を申し込む").size(), 1u);
    EXPECT_EQ(field("address").text(), "");
}

// Pictures of the page for a look by eye: QUILLMERE_PNG_DIR names a folder.
TEST_F(PairingViewTests, SnapshotsOfThePageStates) {
    const char* folder = std::getenv("QUILLMERE_PNG_DIR");
    if (!folder || !*folder)
        GTEST_SKIP() << "QUILLMERE_PNG_DIR is not set";
    std::filesystem::create_directories(folder);
    // Queued changes are shown first, then processEvents() lays out the new size, then the page is
    // grabbed. Grabbing earlier could catch the old state or size.
    const auto save = [&](const std::string& name) {
        pump();
        view->resize(700, 1100);
        QApplication::processEvents();
        const auto path = std::filesystem::path(folder) / ("pairing-" + name + ".png");
        EXPECT_TRUE(view->grab().save(QString::fromStdString(path.string())));
    };
    const Card library = libraryCard();
    answer = [&](const std::string&) { return library; };
    make();
    show();
    using TXT = std::map<std::string, std::string>;
    harness.bonjour->deliver({{"書斎", TXT{{"host", "study.local"}, {"id", library.id}}},
                              {"居間", TXT{{"host", "living.local"}, {"id", "0123456789abcdef"}}}});
    ASSERT_TRUE(pumpUntil([&] { return model->discovered().size() == 2; }));
    save("unpaired");

    submit(field("address"), "study.local");
    save("candidate");

    testing::LoopbackLibrary loopback;
    // The fixed card is enough for a picture of a candidate, but applying needs a library that
    // takes the request, so hello now goes to the loopback one.
    answer = [](const std::string& url) { return BoxClient::hello(url, 10); };
    submit(field("address"), QString::fromStdString(loopback.url()));
    ASSERT_TRUE(pumpUntil([&] { return model->candidate().has_value(); }));
    pump();
    quillmere::testing::item(buttons(*view, "登録を申し込む"), 0)->click();
    ASSERT_TRUE(pumpUntil([&] { return model->candidate() && model->candidate()->offered; }));
    save("confirm");

    harness.shapeStatus = [&](Sender::Status& s) {
        s.library = library;
        s.url = "http://study.local:8124";
        s.route = "http://127.0.0.1:40000";
        s.libraryStatus = Box::PairingStatus::approved;
        s.outgoing.waiting = 3;
    };
    bool cycled = false;
    model->tick([&] { cycled = true; });
    ASSERT_TRUE(pumpUntil([&] { return cycled; }));
    save("paired");

    harness.shapeStatus = [&](Sender::Status& s) {
        s.library = library;
        s.url = "http://study.local:8124";
        s.libraryStatus = Box::PairingStatus::requested;
        s.sendError = Sender::noRouteText("http://study.local:8124");
    };
    // Set back before it is used again; left true, the wait would end at once and the picture
    // could show the state before this tick.
    cycled = false;
    model->tick([&] { cycled = true; });
    ASSERT_TRUE(pumpUntil([&] { return cycled; }));
    save("waiting");
}

}  // namespace
}  // namespace quillmere
