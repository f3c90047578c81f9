// Every control the recorder offers acts, on every desktop a user may have: with or without a
// program that opens the sound settings, with or without a notification service. A control
// that would do nothing is not offered, and no advice names a control that is not shown.

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QRegularExpression>
#include <QSettings>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorder/Pages/MirrorView.hpp"
#include "QuillmereRecorder/Pages/NotificationsView.hpp"
#include "QuillmereRecorder/Pages/PairingView.hpp"
#include "QuillmereRecorder/Pages/RecordingView.hpp"
#include "QuillmereRecorder/Pages/SendFilesView.hpp"
#include "QuillmereRecorder/Shell/MenuContent.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/RecorderPageInfo.hpp"
#include "QuillmereRecorder/Shell/RecorderWindow.hpp"
#include "QuillmereRecorderTests/Fakes/FakeNotificationCenter.hpp"
#include "QuillmereRecorderTests/Fakes/LoopbackLibrary.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "QuillmereTransfer/Box/BoxClient.hpp"
#include "QuillmereTransfer/Carriers/SenderTarget.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Views/ConversationList.hpp"
#include "QuillmereUI/Widgets/ButtonAccessible.hpp"
#include "QuillmereUITests/Support/DialogAnswerer.hpp"
#include "Support/Checked.hpp"
#include "Support/LibraryRows.hpp"

namespace quillmere::testing {
namespace {

struct Desktop {
    const char* name;
    bool soundTool;      // a program that opens the sound settings is installed
    bool notifications;  // a notification service answers on the session bus
};
const Desktop desktops[] = {
    {"sound tool, notifications", true, true},
    {"sound tool, no notifications", true, false},
    {"no sound tool, notifications", false, true},
    {"no sound tool, no notifications", false, false},
};

/// What a control can change that the user sees: a window, a settings program started, a web
/// page or a file panel asked for, the model's state and settings, what the pages send or keep,
/// the clipboard, a line of text, a notification.
struct Seen {
    std::vector<QString> opened;
    int activations = 0;
    int quits = 0;
    std::vector<std::string> privacy;
    std::vector<std::string> urls;
    std::vector<std::string> panels;   // the messages of the file panels asked for
    std::vector<std::string> dialogs;  // the titles of the questions asked
    std::vector<std::string> hellos;
    RecorderModel::State state = RecorderModel::State::stopped;
    std::optional<RecorderPage> page;
    bool systemAudio = false;
    bool launchAtLogin = false;
    bool tailnet = false;
    std::optional<std::string> notice;
    std::string watchSettings;
    std::string watchFolder;
    std::size_t fileJobs = 0;
    std::optional<std::string> target;               // the saved destination's address
    std::optional<std::pair<bool, bool>> candidate;  // offered, confirmed
    std::size_t commands = 0;                        // the requests queued for the library
    std::string clipboard;
    std::optional<std::int64_t> selection;  // of the conversations browser
    std::string browserFilter;
    std::optional<std::string> browserNotice;
    std::size_t posted = 0;
    std::vector<std::string> texts;  // the page's shown lines, when a page is looked at
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "notice " << seen.notice.value_or("none") << ", " << seen.texts.size() << " lines:";
    for (const auto& text : seen.texts)
        *out << " [" << text << "]";
}

/// Switches of how a view behaves later, whose effect shows only then: what they change now is
/// the switch itself, which keeps its new state.
const std::set<std::string> viewSwitches = {
    "follow",  // scrolls the transcript along while the conversation plays
};

/// A recording recorder whose microphone went silent, recording the computer's sound too, on
/// one desktop. Web pages, file panels and hello are the test's: nothing leaves the process.
struct OnDesktop {
    RecorderModelHarness harness;
    std::shared_ptr<FakeNotificationCenter::Shared> center =
        std::make_shared<FakeNotificationCenter::Shared>();
    std::shared_ptr<RecorderModel> model;
    std::unique_ptr<RecorderContext> context;
    std::vector<QString> opened;
    int activations = 0;
    int quits = 0;
    std::vector<std::string> privacy;
    std::vector<std::string> urls;
    std::vector<std::string> panels;
    std::vector<std::string> dialogs;
    std::vector<std::string> hellos;
    /// Answers hello when set; otherwise hello fails.
    std::function<Card(const std::string& url)> answer;
    /// A library on this computer's loopback, for the scenes that pair with one.
    std::unique_ptr<LoopbackLibrary> library;
    /// What the file panels answer.
    std::optional<std::vector<std::filesystem::path>> chosenFiles;
    std::optional<std::filesystem::path> chosenFolder;
    /// Whether the notification service answers now; it may start after the recorder.
    bool serviceRunning = false;
    TempDir defaultsDir{"quillmere-defaults"};
    UserDefaults defaults{std::make_unique<QSettings>(
        QString::fromStdString((defaultsDir / "defaults.ini").string()), QSettings::IniFormat)};

    explicit OnDesktop(const Desktop& desktop) : serviceRunning(desktop.notifications) {
        harness.settings[std::string(RecorderModel::consentKey)] = "1";
        RecorderEnvironment environment = harness.environment();
        environment.openPrivacy = [this](const std::string& anchor) { privacy.push_back(anchor); };
        environment.canOpenPrivacy = [tool = desktop.soundTool](const std::string&) {
            return tool;
        };
        environment.makeNotificationCenter = [this] {
            return serviceRunning ? std::unique_ptr<NotificationCenter>(
                                        std::make_unique<FakeNotificationCenter>(center))
                                  : std::unique_ptr<NotificationCenter>();
        };
        environment.hello = [this](const std::string& url, double) -> Card {
            hellos.push_back(url);
            if (answer)
                return answer(url);
            throw std::runtime_error("応答がありません");
        };
        model = RecorderModel::create(std::move(environment));
        context = std::make_unique<RecorderContext>(RecorderContext{
            *model,
            [this](const QString& id) { opened.push_back(id); },
            [](const QString&) {},
            [this] { ++activations; },
            [this] { ++quits; },
            [this](const std::string& url) {
                urls.push_back(url);
                return true;
            },
        });
        drain();
        harness.capture->onEvent(Recorder::Event::micSilent(true));
        model->setSystemAudio(true);
        drain();
    }

    void drain() {
        harness.main->pump();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
        harness.main->pump();
    }

    FileChooser chooser() {
        FileChooser c;
        c.files = [this](const std::string& message) {
            panels.push_back(message);
            return chosenFiles;
        };
        c.folder = [this](const std::string& message) {
            panels.push_back(message);
            return chosenFolder;
        };
        return c;
    }
    /// A page timer that never fires: the test runs what a control does, not the clock.
    static void noTimer(double, std::function<void()>) {}

    Seen seen(const QWidget* page = nullptr) const {
        Seen s;
        s.opened = opened;
        s.activations = activations;
        s.quits = quits;
        s.privacy = privacy;
        s.urls = urls;
        s.panels = panels;
        s.dialogs = dialogs;
        s.hellos = hellos;
        s.state = model->state();
        s.page = model->page();
        s.systemAudio = model->includeSystemAudio();
        s.launchAtLogin = model->launchAtLogin();
        s.tailnet = model->tailnetEnabled();
        s.notice = model->notice();
        s.watchSettings = model->watchSettings().json();
        s.watchFolder = model->watchFolder();
        s.fileJobs = model->fileJobs().size();
        if (const auto target = model->sender()->target())
            s.target = target->url;
        if (const auto& candidate = model->candidate())
            s.candidate = std::pair(candidate->offered, candidate->confirmed);
        s.commands = model->sender()->commands().size();
        s.clipboard = QApplication::clipboard()->text().toStdString();
        auto& browser = model->browser();
        s.selection = browser.selection();
        s.browserFilter =
            browser.query() + "|" + std::to_string(static_cast<int>(browser.period()));
        for (const auto kind : browser.selectedKinds())
            s.browserFilter += "|k" + std::to_string(static_cast<int>(kind));
        for (const auto& source : browser.selectedSources())
            s.browserFilter += "|s" + source;
        s.browserNotice = browser.notice();
        s.posted = center->added.size();
        if (page) {
            for (const QLabel* label : page->findChildren<QLabel*>())
                if (label->isVisible() && !label->text().isEmpty())
                    s.texts.push_back(label->text().toStdString());
            for (const QAbstractButton* button : page->findChildren<QAbstractButton*>())
                if (button->isVisible()) {
                    s.texts.push_back(button->text().toStdString());
                    if (viewSwitches.contains(button->objectName().toStdString()))
                        s.texts.push_back(button->isChecked() ? "[on]" : "[off]");
                }
            for (const QWidget* window : QApplication::topLevelWidgets())
                if (window != page && window->isVisible())
                    s.texts.push_back("window " + window->windowTitle().toStdString());
        }
        return s;
    }
};

/// The control names an advice quotes: 「…」 around a name that ends in "…", as every item and
/// button that opens something does.
std::vector<std::string> quotedControls(const std::string& text) {
    static const QRegularExpression quoted(QStringLiteral(u"「([^「」]+…)」"));
    std::vector<std::string> names;
    auto matches = quoted.globalMatch(QString::fromStdString(text));
    while (matches.hasNext())
        names.push_back(matches.next().captured(1).toStdString());
    return names;
}

std::vector<MenuRow> choosable(const std::vector<MenuRow>& rows) {
    std::vector<MenuRow> out;
    for (const auto& row : rows)
        if (row.kind == MenuRow::Kind::action || row.kind == MenuRow::Kind::check)
            out.push_back(row);
    return out;
}

const MenuRow* rowNamed(const std::vector<MenuRow>& rows, const QString& text) {
    for (const auto& row : rows)
        if (row.text == text)
            return &row;
    return nullptr;
}

TEST(ControlsActTests, EveryTrayItemActsAndTheMenuNamesOnlyItsOwnItems) {
    for (const auto& desktop : desktops) {
        SCOPED_TRACE(desktop.name);
        std::vector<QString> items;
        std::set<std::string> offered;
        {
            OnDesktop r(desktop);
            ASSERT_TRUE(r.model->micSilent());
            MenuContent menu(*r.context);
            const auto rows = menu.rows();
            for (const auto& row : choosable(rows)) {
                items.push_back(row.text);
                offered.insert(row.text.toStdString());
            }
            // The silent microphone's item and the computer sound's item are offered exactly
            // where a program opens them.
            EXPECT_EQ(offered.contains("マイクの設定を開く…"), desktop.soundTool);
            EXPECT_EQ(offered.contains("相手の音が入らないとき: サウンドの設定を開く…"),
                      desktop.soundTool);
            for (const auto& row : rows)
                for (const auto& name : quotedControls(row.text.toStdString()))
                    EXPECT_TRUE(offered.contains(name)) << row.text.toStdString();

            // The microphone's notification, where there is a service to show it.
            r.model->checkWatch(r.harness.now);
            r.model->checkWatch(r.harness.now.adding(WatchAlerts::micSilentAfter + 1));
            r.drain();
            EXPECT_EQ(r.center->added.size(), desktop.notifications ? 1u : 0u);
            for (const auto& request : r.center->added)
                for (const auto& name : quotedControls(request.body))
                    EXPECT_TRUE(offered.contains(name)) << request.body;
        }
        for (const QString& item : items) {
            SCOPED_TRACE(item.toStdString());
            OnDesktop r(desktop);
            MenuContent menu(*r.context);
            const auto rows = menu.rows();
            const MenuRow* row = rowNamed(rows, item);
            ASSERT_NE(row, nullptr);
            ASSERT_TRUE(row->action);
            const Seen before = r.seen();
            row->action();
            r.drain();
            EXPECT_NE(r.seen(), before) << "the item changed nothing";
        }
    }
}

/// Whether `page` shows a line containing `text`.
bool showsLine(const QWidget& page, const char* text) {
    for (const QLabel* label : page.findChildren<QLabel*>())
        if (label->isVisible() && label->text().contains(QString::fromUtf8(text)))
            return true;
    return false;
}

/// The controls a page shows disabled, and what tells the user why.
struct DisabledReason {
    const char* control;  // the button's text; the player's buttons have symbols only
    std::function<bool(const QWidget& page)> shown;
};
const DisabledReason disabledReasons[] = {
    // "つなぐ" waits for something typed into the address field, whose hint says what to type.
    {"つなぐ",
     [](const QWidget& page) {
         const auto* field = page.findChild<QLineEdit*>("address");
         return field && field->isVisible() && field->text().trimmed().isEmpty() &&
                !field->placeholderText().isEmpty();
     }},
    {"試しに通知を出す",
     [](const QWidget& page) { return showsLine(page, "通知のサービスが見つかりません"); }},
    // The player of a conversation whose audio this computer may not fetch.
    {"", [](const QWidget& page) { return showsLine(page, "このコンピュータで聞くには"); }},
};

bool saysWhyDisabled(const QAbstractButton& button, const QWidget& page) {
    for (const auto& reason : disabledReasons)
        if (button.text() == QString::fromUtf8(reason.control))
            return reason.shown(page);
    return false;
}

/// A state of the recorder a page is looked at in: what is done to the model before the page
/// is made, and to the page once it is shown (a field typed into).
struct Scene {
    const char* name;
    std::function<void(OnDesktop&)> before;
    std::function<void(OnDesktop&, QWidget&)> after;
};
const Scene asStarted{"as started", {}, {}};

using MakePage = std::function<std::unique_ptr<QWidget>(OnDesktop&)>;

/// The option of a group that is chosen already: choosing it again is no act.
bool isChosenOption(const QAbstractButton& button) {
    const bool exclusive =
        button.autoExclusive() || (button.group() && button.group()->exclusive());
    return button.isCheckable() && exclusive && button.isChecked();
}

template <class Page> MakePage pageOf() {
    return [](OnDesktop& r) { return std::make_unique<Page>(*r.context); };
}

std::unique_ptr<QWidget> shownPage(OnDesktop& r, const MakePage& make, const Scene& scene) {
    if (scene.before)
        scene.before(r);
    r.drain();
    auto page = make(r);
    // A page alone gets the room it asks for; a window keeps the size its maker gave it.
    if (!page->testAttribute(Qt::WA_Resized))
        page->resize(page->sizeHint().expandedTo(QSize(780, 560)));
    page->show();
    r.drain();
    if (scene.after)
        scene.after(r, *page);
    r.drain();
    return page;
}

/// One page's enabled buttons and switches, in each scene and on each desktop, each pressed on
/// a fresh recorder: every one changes what the user sees, and the page's advice names only
/// buttons it shows.
void everyPageControlActs(const char* pageName, const MakePage& make,
                          const std::vector<Scene>& scenes = {asStarted}) {
    for (const auto& desktop : desktops)
        for (const auto& scene : scenes) {
            SCOPED_TRACE(std::string(pageName) + ", " + scene.name + ", " + desktop.name);
            std::vector<std::pair<QString, QString>> controls;  // object name, text
            std::set<std::pair<QString, QString>> switches;     // the check boxes among them
            {
                OnDesktop r(desktop);
                const auto page = shownPage(r, make, scene);
                ASSERT_NE(page, nullptr);
                std::set<std::string> shownButtons;
                for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
                    if (!button->isVisible())
                        continue;
                    if (!button->isEnabled()) {
                        EXPECT_TRUE(saysWhyDisabled(*button, *page))
                            << "「" << button->text().toStdString()
                            << "」 is disabled and nothing says why";
                        continue;
                    }
                    shownButtons.insert(button->text().toStdString());
                    if (!isChosenOption(*button))
                        controls.emplace_back(button->objectName(), button->text());
                    if (qobject_cast<QCheckBox*>(button))
                        switches.emplace(button->objectName(), button->text());
                }
                ASSERT_FALSE(controls.empty());
                for (const QLabel* label : page->findChildren<QLabel*>()) {
                    if (!label->isVisible())
                        continue;
                    for (const auto& name : quotedControls(label->text().toStdString())) {
                        EXPECT_TRUE(shownButtons.contains(name)) << label->text().toStdString();
                    }
                }
            }
            // Rows of the same kind carry the same button: the n-th of them is pressed. A
            // switch is also turned through each action a screen reader has for it, which must
            // do what the click does.
            ButtonAccessible::install();
            std::map<std::pair<QString, QString>, int> seenBefore;
            for (const auto& control : controls) {
                const int nth = seenBefore[control]++;
                SCOPED_TRACE(control.second.toStdString() + " #" + std::to_string(nth));
                std::optional<Seen> clicked;
                for (const QString& way :
                     {QString("click"), QAccessibleActionInterface::toggleAction(),
                      QAccessibleActionInterface::pressAction()}) {
                    if (way != "click" && !switches.contains(control))
                        break;
                    SCOPED_TRACE(way.toStdString());
                    OnDesktop r(desktop);
                    const auto page = shownPage(r, make, scene);
                    ASSERT_NE(page, nullptr);
                    QAbstractButton* target = nullptr;
                    int index = 0;
                    for (QAbstractButton* button : page->findChildren<QAbstractButton*>())
                        if (button->isVisible() && button->isEnabled() &&
                            button->objectName() == control.first &&
                            button->text() == control.second && index++ == nth)
                            target = button;
                    ASSERT_NE(target, nullptr);
                    const Seen before = r.seen(page.get());
                    {
                        DialogAnswerer answerer(r.dialogs);
                        if (way == "click") {
                            target->click();
                        } else {
                            QAccessibleInterface* reached =
                                QAccessible::queryAccessibleInterface(target);
                            ASSERT_NE(reached, nullptr);
                            ASSERT_NE(reached->actionInterface(), nullptr);
                            ASSERT_TRUE(reached->actionInterface()->actionNames().contains(way));
                            reached->actionInterface()->doAction(way);
                        }
                        r.drain();
                    }
                    Seen after = r.seen(page.get());
                    EXPECT_NE(after, before) << "the control changed nothing";
                    // What the control did, not the page's lines, which may read the time,
                    // nor the port of each round's own library, which the system chooses.
                    after.texts.clear();
                    for (auto& hello : after.hellos)
                        hello = std::regex_replace(hello, std::regex(":[0-9]+$"), ":port");
                    if (clicked) {
                        EXPECT_EQ(after, *clicked) << "the action did not do what a click does";
                    } else {
                        clicked = after;
                    }
                }
            }
        }
}

TEST(ControlsActTests, EveryControlOfTheRecordingPageActs) {
    everyPageControlActs("recording page", pageOf<RecordingView>());
}

TEST(ControlsActTests, EveryControlOfTheNotificationsPageActs) {
    everyPageControlActs("notifications page", pageOf<NotificationsView>());
}

Card libraryCard(const std::string& name) { return Identity::make(name).card(); }

/// Libraries that answer on the local network, more than the page has room for.
void manyLibrariesFound(OnDesktop& r) {
    using TXT = std::map<std::string, std::string>;
    std::vector<BonjourBrowser::Result> found;
    for (int i = 0; i < 14; ++i)
        found.push_back({"会議室 " + std::to_string(i + 1),
                         TXT{{"host", "room" + std::to_string(i + 1) + ".local"},
                             {"id", "0123456789abcd" + std::to_string(10 + i)}}});
    ASSERT_NE(r.harness.bonjour, nullptr);
    r.harness.bonjour->deliver(std::move(found));
    r.drain();
}

/// A library on the loopback answered hello and waits to be applied to.
void libraryAnswered(OnDesktop& r) {
    r.library = std::make_unique<LoopbackLibrary>();
    r.answer = [](const std::string& url) { return BoxClient::hello(url, 10); };
    r.model->connect(r.library->url());
    r.drain();
    ASSERT_TRUE(r.model->candidate().has_value());
}

/// Audio files handed over, more than the page has room for; none of them reads as audio, so
/// every row carries its error.
void manyFilesSent(OnDesktop& r) {
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 30; ++i) {
        const auto file = r.harness.home / ("録音 " + std::to_string(i + 1) + ".wav");
        std::ofstream(file) << "no sound here";
        files.push_back(file);
    }
    r.model->sendFiles(files);
    r.drain();
    ASSERT_EQ(r.model->fileJobs().size(), files.size());
}

/// Conversations the library mirrored here, more than the list has room for.
void conversationsMirrored(OnDesktop& r) {
    auto& store = *r.model->sender()->store;
    for (int i = 0; i < 25; ++i) {
        ConversationRow row;
        row.startedAt = Date(1'765'000'000 + 3600.0 * i);
        row.title = "打ち合わせ " + std::to_string(i + 1);
        row.summary = "決まったこと " + std::to_string(i + 1);
        row.source = i % 2 ? "会議室" : "この Mac";
        const auto id = addConversation(store, row);
        addLine(store, id, "whisper", 0, 4, "おはようございます", "A");
    }
    r.model->browser().reload();
    r.drain();
}

const std::vector<Scene> pairingScenes = {
    {"nothing chosen", {}, {}},
    {"an address typed",
     {},
     [](OnDesktop&, QWidget& page) {
         page.findChild<QLineEdit*>("address")->setText("study.local");
     }},
    {"many libraries found", manyLibrariesFound, {}},
    {"a library answered", libraryAnswered, {}},
    {"applied to a library",
     [](OnDesktop& r) {
         libraryAnswered(r);
         r.model->offerCandidate();
         r.drain();
         ASSERT_TRUE(r.model->candidate() && r.model->candidate()->offered);
     },
     {}},
    {"paired",
     [](OnDesktop& r) {
         r.model->sender()->setTarget(
             SenderTarget{"http://study.local:8124", libraryCard("書斎の机")});
         r.model->tick();
     },
     {}},
};

TEST(ControlsActTests, EveryControlOfThePairingPageActs) {
    everyPageControlActs(
        "pairing page",
        [](OnDesktop& r) {
            return std::make_unique<PairingView>(*r.context, nullptr, OnDesktop::noTimer);
        },
        pairingScenes);
}

TEST(ControlsActTests, EveryControlOfTheSendFilesPageActs) {
    everyPageControlActs(
        "send-files page",
        [](OnDesktop& r) {
            return std::make_unique<SendFilesView>(*r.context, nullptr, r.chooser(),
                                                   OnDesktop::noTimer);
        },
        {{"nothing sent", {}, {}},
         {"files chosen in the panel",
          [](OnDesktop& r) {
              const auto file = r.harness.home / "memo.wav";
              std::ofstream(file) << "no sound here";
              r.chosenFiles = std::vector<std::filesystem::path>{file};
              r.chosenFolder = r.harness.home.path();
          },
          {}},
         {"a folder watched",
          [](OnDesktop& r) { r.model->setWatchFolder(r.harness.home.path().string()); },
          {}},
         {"many files sent", manyFilesSent, {}}});
}

TEST(ControlsActTests, EveryControlOfTheConversationsPageActs) {
    everyPageControlActs("conversations page", pageOf<MirrorView>(),
                         {asStarted,
                          {"paired",
                           [](OnDesktop& r) {
                               r.model->sender()->setTarget(SenderTarget{"http://study.local:8124",
                                                                         libraryCard("書斎の机")});
                               r.model->tick();
                           },
                           {}}});
}

/// The conversations window, with mirrored conversations and one of them open.
TEST(ControlsActTests, EveryControlOfTheConversationsWindowActs) {
    everyPageControlActs(
        "conversations window",
        [](OnDesktop& r) {
            return std::make_unique<ConversationBrowserView>(r.model->browser(), r.defaults, "会話",
                                                             "会話を選んでください");
        },
        {{"nothing open", conversationsMirrored, {}},
         {"a conversation open",
          [](OnDesktop& r) {
              conversationsMirrored(r);
              r.model->browser().setSelection(item(r.model->browser().conversations(), 0).id);
          },
          {}}});
}

/// Every item of the conversation list's menu acts.
TEST(ControlsActTests, EveryItemOfTheConversationListsMenuActs) {
    for (const auto& desktop : desktops) {
        SCOPED_TRACE(desktop.name);
        std::vector<QString> items;
        const auto menuOf = [](OnDesktop& r, ConversationBrowserView& view) {
            return view.list()->menu(item(r.model->browser().conversations(), 0));
        };
        {
            OnDesktop r(desktop);
            conversationsMirrored(r);
            ConversationBrowserView view(r.model->browser(), r.defaults, "会話", "");
            view.show();
            r.drain();
            for (QAction* action : menuOf(r, view)->actions())
                if (!action->isSeparator() && action->isEnabled())
                    items.push_back(action->text());
        }
        ASSERT_FALSE(items.empty());
        for (const QString& item : items) {
            SCOPED_TRACE(item.toStdString());
            OnDesktop r(desktop);
            conversationsMirrored(r);
            ConversationBrowserView view(r.model->browser(), r.defaults, "会話", "");
            view.show();
            r.drain();
            QAction* target = nullptr;
            for (QAction* action : menuOf(r, view)->actions())
                if (action->text() == item)
                    target = action;
            ASSERT_NE(target, nullptr);
            const Seen before = r.seen(&view);
            {
                DialogAnswerer answerer(r.dialogs);
                target->trigger();
                r.drain();
            }
            EXPECT_NE(r.seen(&view), before) << "the item changed nothing";
        }
    }
}

/// The main window on each page, with more found libraries and sent files than it has room
/// for: every control of the page shown acts, and every sidebar row shows its page.
TEST(ControlsActTests, EveryControlOfTheMainWindowActsWithLongContent) {
    const Scene longContent{"long content",
                            [](OnDesktop& r) {
                                manyLibrariesFound(r);
                                manyFilesSent(r);
                            },
                            {}};
    for (const RecorderPage page : allCases<RecorderPage>()) {
        everyPageControlActs(std::string(title(page)).c_str(),
                             [page](OnDesktop& r) {
                                 r.model->setPage(page);
                                 return std::make_unique<RecorderWindow>(*r.context);
                             },
                             {longContent});
    }
    OnDesktop r(desktops[0]);
    RecorderWindow window(*r.context);
    window.show();
    r.drain();
    for (int row = window.sidebar()->count() - 1; row >= 0; --row) {
        SCOPED_TRACE(row);
        const auto before = r.model->page();
        window.sidebar()->setCurrentRow(row);
        r.drain();
        EXPECT_NE(r.model->page(), before);
        EXPECT_EQ(window.pageTitle()->text().toStdString(),
                  std::string(title(allCases<RecorderPage>()[row])));
    }
}

/// This desktop asks no permission for notifications: the page says whether a service answers,
/// and finds one that started after the recorder the next time it is shown.
TEST(ControlsActTests, TheNotificationsPageSaysWhetherAServiceAnswersAndLooksAgain) {
    OnDesktop r(desktops[3]);
    NotificationsView page(*r.context);
    page.show();
    r.drain();
    const auto permission = [&page] {
        auto* label = page.findChild<QLabel*>("permissionLabel");
        return label ? label->text().toStdString() : std::string();
    };
    EXPECT_EQ(permission(), "使えません（通知のサービスが見つかりません）");
    auto* test = page.findChild<QAbstractButton*>("testNotification");
    ASSERT_NE(test, nullptr);
    EXPECT_FALSE(test->isEnabled());

    r.serviceRunning = true;
    page.hide();
    page.show();
    r.drain();
    EXPECT_EQ(permission(), "使えます（通知のサービスが答えています）");
    EXPECT_TRUE(test->isEnabled());
    test->click();
    r.drain();
    EXPECT_EQ(r.center->added.size(), 1u);
}

}  // namespace
}  // namespace quillmere::testing
