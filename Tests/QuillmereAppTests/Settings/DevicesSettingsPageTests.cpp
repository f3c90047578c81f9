/*
 * Drives the devices settings page over a receiving fixture: settings and devices are stored
 * first, the page is opened, and then buttons are clicked or states are pushed in as the receiver
 * would report them. Results are read from the page's widgets, the store and the calls the
 * fixture's receiver recorded. The page's timed refreshes land in a list and run only when a test
 * runs them, and f.settle() lets pending work finish before anything is checked. One test uses the
 * real receiver and real TCP ports instead, and the tables of texts call the page's static
 * functions with no page at all.
 */
#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QuillmereApp/Settings/DevicesSettingsPage.hpp"
#include "QuillmereAppTests/ReceivingFixture.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/Text/Formatters.hpp"
#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "Support/Checked.hpp"
#include "Support/WaitUntil.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using CarrierState = InboxReceiver::CarrierState;
using Report = InboxReceiver::Report;

// A library identity with a fixed key, and a sender key whose check code with it is 000 123.
constexpr const char* libraryPrivateKey = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=";
constexpr const char* senderKeyFor123 = "31V0N2V3UrzQrd26dqizEt9An0XO2fz2JHpINJ9x2/M=";

// Matches the whole text exactly and finds hidden widgets as well, so finding one says nothing
// about whether the user sees it; shown() answers that.
template <class T> std::vector<T*> withText(QWidget& root, const QString& text) {
    std::vector<T*> found;
    for (auto* widget : root.findChildren<T*>())
        if (widget->text() == text)
            found.push_back(widget);
    return found;
}

// Null means none or several, so a text that appears twice by mistake fails a test just as a
// missing one does.
template <class T> T* oneWithText(QWidget& root, const QString& text) {
    auto found = withText<T>(root, text);
    return found.size() == 1 ? found[0] : nullptr;
}

// Finds hidden sections too, and returns null when no group box has the title.
QGroupBox* section(QWidget& page, const QString& title) {
    for (auto* box : page.findChildren<QGroupBox*>())
        if (box->title() == title)
            return box;
    return nullptr;
}

// isVisibleTo() asks whether the widget is hidden anywhere between itself and the page, whatever
// the state of the page's own window. A null widget counts as not shown, so a negative check also
// passes when the widget was never made.
bool shown(QWidget* widget, QWidget& page) { return widget && widget->isVisibleTo(&page); }

/// The page over the receiving fixture, its refreshes held until the test runs them.
struct PageFixture : ReceivingFixture {
    // One delayed call the page has asked for: how long it wanted to wait, and what to run then.
    struct Pending {
        double seconds;
        std::function<void()> work;
    };
    std::vector<Pending> scheduled;
    // Declared last, so it is destroyed first, while the list its callback writes to and the base
    // fixture's model still exist.
    std::unique_ptr<DevicesSettingsPage> page;

    // Makes the model unless the test has done so already, which a test must do when it prepares
    // the receiver's next scan. Settings have to be stored before this call. On return the page is
    // shown and its first refresh has finished.
    DevicesSettingsPage& open() {
        if (!model)
            make();
        // The callback keeps the fixture's address, so the fixture must stay where it is while the
        // page lives.
        page = std::make_unique<DevicesSettingsPage>(
            *model, [this](double seconds, std::function<void()> work) {
                scheduled.push_back({seconds, std::move(work)});
            });
        page->resize(640, 900);
        page->show();
        settle();
        return *page;
    }
    // Writes the identity file with the fixed private key. It is called before the model is made,
    // so that the check codes shown come from this key and can be compared with a known value.
    void writeLibraryIdentity() {
        fs::create_directories(library.root() / "keys");
        std::ofstream(library.root() / "keys" / "library.json")
            << R"({"id":"00112233445566ff","name":"書斎の Mac","privateKey":")" << libraryPrivateKey
            << R"(","created":"2026-01-01T00:00:00Z"})";
    }
    // Each refresh of the page scans once, so this counts the refreshes so far.
    int scans() {
        int n = 0;
        for (const auto& call : receiver().calls)
            n += call == "scan";
        return n;
    }
};

Card sender(std::string id, std::string name, std::string key) {
    return Card::make(std::move(id), std::move(name), std::move(key), Date(1'797'000'000));
}

TEST(DevicesSettingsPageTests, ReceivingOffShowsOnlyTheFirstSectionAndTheSwitchTurnsItOn) {
    PageFixture f;
    // Nothing has been stored, so receiving is off by default.
    auto& page = f.open();
    ASSERT_TRUE(section(page, "このコンピュータで受け取る"));
    EXPECT_TRUE(shown(section(page, "このコンピュータで受け取る"), page));
    EXPECT_FALSE(shown(section(page, "外から受け取る"), page));
    EXPECT_FALSE(shown(section(page, "登録した機器"), page));
    EXPECT_FALSE(shown(oneWithText<QLabel>(page, "受け口"), page));

    auto* receive = oneWithText<QCheckBox>(page, "ほかの機器から録音を受け取る");
    ASSERT_TRUE(receive);
    EXPECT_FALSE(receive->isChecked());
    // The click has to reach the model, the store and the visibility of the other sections, all
    // without reopening the page.
    receive->click();
    f.settle();
    EXPECT_TRUE(f.model->settings().receiveEnabled);
    EXPECT_EQ(f.library.store().settingValue("receive_enabled"), "1");
    EXPECT_TRUE(shown(section(page, "外から受け取る"), page));
    EXPECT_TRUE(shown(section(page, "登録した機器"), page));
    EXPECT_TRUE(shown(oneWithText<QLabel>(page, "http://test.local:8124"), page));
    // The tailnet and P2P details stay hidden while their switches are off.
    EXPECT_FALSE(shown(oneWithText<QLabel>(page, "Headscale のサーバー"), page));
    EXPECT_FALSE(shown(oneWithText<QPushButton>(page, "コードをコピー"), page));

    // Reports a server state the way the receiver does; the page shows the text word for word.
    f.receiver().onServer("待ち受け中（8124番）");
    f.settle();
    EXPECT_TRUE(shown(oneWithText<QLabel>(page, "待ち受け中（8124番）"), page));
}

TEST(DevicesSettingsPageTests, ARequestShowsItsCheckCodeAndItsOwnButtonsBindItsCard) {
    PageFixture f;
    f.writeLibraryIdentity();
    f.storeSettings([](AppSettings& s) { s.receiveEnabled = true; });
    // The model is made here and not by open(), because the scan result must be in place on its
    // receiver before the page's first refresh runs.
    f.make();
    const Card first = sender("0123456789abcdef", "会議室の Recorder", senderKeyFor123);
    // A different key gives a different check code, so the label with 000 123 is found exactly
    // once.
    const Card second = sender("fedcba9876543210", "台所の Recorder",
                               "b3RoZXIta2V5LW9mLWFub3RoZXItcmVjb3JkZXIwMDA=");
    Report report;
    report.requests = {first, second};
    f.receiver().nextScan = report;  // what the page's own refresh finds
    auto& page = f.open();

    EXPECT_TRUE(
        oneWithText<QLabel>(page, "「会議室の Recorder」が送り手としての登録を求めています"));
    EXPECT_TRUE(oneWithText<QLabel>(page, "確認コード 000 123"));
    // This hint explains how a request gets here, so it must be gone once there are requests to
    // show.
    EXPECT_FALSE(
        shown(oneWithText<QLabel>(page, QString::fromStdString(std::string(
                                            "送る側のコンピュータで Quillmere Recorder を開き、"
                                            "メニューの「登録と送り先…」でこのコンピュータ"
                                            "を選んで登録を申し込むと、ここに出ます"))),
              page));

    // Both rows have buttons with the same texts, so a search of the whole page would find two and
    // return null. The button is looked up inside its own row, and the second row is used first to
    // catch a handler bound to the first card.
    auto* row = page.findChild<QWidget*>("request:fedcba9876543210");
    ASSERT_TRUE(row);
    auto* approve = oneWithText<QPushButton>(*row, "許可");
    ASSERT_TRUE(approve);
    approve->click();
    f.settle();
    EXPECT_EQ(f.receiver().approved, std::vector<Card>{second});

    // Looked up only now, since the approval may have rebuilt the rows.
    row = page.findChild<QWidget*>("request:0123456789abcdef");
    ASSERT_TRUE(row);
    oneWithText<QPushButton>(*row, "断る")->click();
    f.settle();
    EXPECT_EQ(f.receiver().declined, std::vector<Card>{first});
}

TEST(DevicesSettingsPageTests, MirroringOffHidesTheRightsAndDeclinedDevicesAreNotListed) {
    PageFixture f;
    f.addDevice("00000000000000aa", "Desk");
    f.addDevice("00000000000000bb", "Study");
    // Saved with the declined status from the start; it must get no row at all.
    f.library.store().saveDevice("00000000000000cc", "Declined", "mac", "a2V5",
                                 Device::Status::declined);
    // Only Study is mirrored, so Desk serves as the counterpart without rights.
    f.library.store().setMirror("00000000000000bb", true);
    f.storeSettings([](AppSettings& s) { s.receiveEnabled = true; });
    auto& page = f.open();

    auto* desk = page.findChild<QWidget*>("device:00000000000000aa");
    auto* study = page.findChild<QWidget*>("device:00000000000000bb");
    ASSERT_TRUE(desk && study);
    EXPECT_FALSE(page.findChild<QWidget*>("device:00000000000000cc"));
    // The lookup would find a hidden check box too, so without mirroring the box is not even made.
    EXPECT_FALSE(oneWithText<QCheckBox>(*desk, "音声も聞ける"));
    EXPECT_TRUE(oneWithText<QCheckBox>(*study, "音声も聞ける"));
    EXPECT_TRUE(oneWithText<QLabel>(*study, "会話を届ける準備中（次の見回りで届けます）"));
    EXPECT_TRUE(oneWithText<QLabel>(*desk, "まだ受け取っていません"));

    // The rights go to the store at once, each keeping the other one.
    oneWithText<QCheckBox>(*study, "音声も聞ける")->click();
    f.settle();
    // Index 1 is Study, the second device added. The edit right must still be false after the
    // audio right was saved.
    EXPECT_TRUE(quillmere::testing::item(f.library.store().devices(), 1).allowAudio);
    EXPECT_FALSE(quillmere::testing::item(f.library.store().devices(), 1).allowEdit);

    // The mirror switch hands the change to the receiver.
    desk = page.findChild<QWidget*>("device:00000000000000aa");
    // Desk's row was fetched again first, because the click on the other row may have replaced it.
    oneWithText<QCheckBox>(*desk,
                           "会話を見られる（文字・要約・議事録。その機器の AI からも検索できる）")
        ->click();
    f.settle();
    // One entry with the device's ID and the new state: the page asked once, and only for the
    // device that was clicked.
    EXPECT_EQ(f.receiver().mirrors,
              (std::vector<std::pair<std::string, bool>>{{"00000000000000aa", true}}));
}

TEST(DevicesSettingsPageTests, DevicesOfOneNameShowTheirIDsAndOthersDoNot) {
    PageFixture f;
    f.addDevice("00000000000000aa", "vm");
    f.addDevice("00000000000000bb", "vm");
    f.addDevice("00000000000000cc", "Desk");
    f.storeSettings([](AppSettings& s) { s.receiveEnabled = true; });
    auto& page = f.open();
    // Both devices are called "vm", so only the ID in each row tells them apart.
    for (const char* id : {"00000000000000aa", "00000000000000bb"}) {
        SCOPED_TRACE(id);
        auto* row = page.findChild<QWidget*>(QString("device:") + id);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(oneWithText<QLabel>(*row, QString("機器の ID: ") + id));
    }
    auto* desk = page.findChild<QWidget*>("device:00000000000000cc");
    ASSERT_NE(desk, nullptr);
    // A name that no other device has needs no ID, and the label is not made.
    EXPECT_EQ(desk->findChild<QLabel*>("deviceID"), nullptr);
}

TEST(DevicesSettingsPageTests, RefreshesAtOnceAndEveryFiveSecondsWhileShown) {
    PageFixture f;
    f.storeSettings([](AppSettings& s) { s.receiveEnabled = true; });
    f.make();
    // Making the model alone scans nothing; the first scan comes from opening the page.
    EXPECT_EQ(f.scans(), 0);
    auto& page = f.open();
    EXPECT_EQ(f.scans(), 1);
    ASSERT_EQ(f.scheduled.size(), 1u);
    EXPECT_EQ(f.scheduled[0].seconds, 5);

    // The first scan came with open(), so after the pending call of tick 2 there are two, and
    // after tick 3 three.
    for (int tick = 2; tick <= 3; ++tick) {
        // The list is emptied before the work runs, because the work adds the next call to the
        // same list. The clear() is needed since a moved-from vector has no guaranteed content.
        auto pending = std::move(f.scheduled);
        f.scheduled.clear();
        quillmere::testing::item(pending, 0).work();
        f.settle();
        EXPECT_EQ(f.scans(), tick);
        EXPECT_EQ(f.scheduled.size(), 1u);
    }

    // The call already pending still fires once after the page is hidden, but it neither scans nor
    // asks for another, so the loop ends by itself.
    page.hide();
    auto pending = std::move(f.scheduled);
    f.scheduled.clear();
    quillmere::testing::item(pending, 0).work();
    f.settle();
    EXPECT_EQ(f.scans(), 3);
    EXPECT_TRUE(f.scheduled.empty());

    page.show();  // one loop again, not two
    f.settle();
    // Showing the page scans at once, without waiting five seconds for a timer.
    EXPECT_EQ(f.scans(), 4);
    EXPECT_EQ(f.scheduled.size(), 1u);
}

TEST(DevicesSettingsPageTests, TheAuthKeyRowAppearsForASignInAndPassesTheKeyTrimmedOnce) {
    PageFixture f;
    f.storeSettings([](AppSettings& s) {
        s.receiveEnabled = true;
        s.tailnetEnabled = true;
    });
    auto& page = f.open();
    // Runs at once to find the field by its placeholder. The cast gives the null result the same
    // type as the other return, which the lambda needs to deduce one.
    auto key = [&] {
        for (auto* field : page.findChildren<QLineEdit*>())
            if (field->placeholderText() == "または認証キー")
                return field;
        return static_cast<QLineEdit*>(nullptr);
    }();
    ASSERT_TRUE(key);
    auto* apply = oneWithText<QPushButton>(page, "キーで入れる");
    // The tailnet is on, but nothing has asked for a sign-in yet, so the key row stays hidden.
    EXPECT_FALSE(shown(apply, page));

    f.tailnet(CarrierState::needsLogin("https://login.example/a"));
    ASSERT_TRUE(shown(apply, page));
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    // A key of nothing but white space counts as empty and disables the button. Return in the
    // field does not go through the button, so it is tried separately and must cause no call to
    // the receiver.
    key->setText(" \n ");
    EXPECT_FALSE(apply->isEnabled());
    const auto starts = f.receiver().calls.size();
    emit key->returnPressed();
    f.settle();
    EXPECT_EQ(f.receiver().calls.size(), starts);

    // Surrounding spaces and the line break that comes with pasting are removed before the key is
    // passed on, and the field is emptied so that the key is not sent twice.
    key->setText("  tskey-abc\n");
    EXPECT_TRUE(apply->isEnabled());
    apply->click();
    f.settle();
    EXPECT_EQ(f.receiver().tailnetConfig->authKey, "tskey-abc");
    EXPECT_EQ(key->text(), "");
    // No control server was entered; value_or() accepts both a setting never written and one
    // written as empty.
    EXPECT_EQ(f.library.store().settingValue("tailnet_control").value_or(""), "");

    // Opens the address carried by the latest sign-in state.
    oneWithText<QPushButton>(page, "サインイン")->click();
    EXPECT_EQ(f.opened, std::vector<std::string>{"https://login.example/a"});

    // When the row is hidden, a key that was typed but not sent is dropped, so it does not turn up
    // again at the next sign-in.
    key->setText("typed but not sent");
    f.tailnet(CarrierState::ready("quillmere:8124"));
    EXPECT_FALSE(shown(apply, page));
    f.tailnet(CarrierState::needsLogin("https://login.example/b"));
    EXPECT_EQ(key->text(), "");  // shown again, empty
}

TEST(DevicesSettingsPageTests, FilesRefusedOrAlreadyHeldAreCountedApartFromWhatWasReceived) {
    const auto at = LocalZone::date(2025, 3, 4, 9, 15, 0);
    ASSERT_TRUE(at);
    // Built with the page's own date formatter, so the expected text does not depend on the format
    // or time zone of the machine.
    const std::string last = "最後に受け取った: " + Formatters::dateTime(*at) + "・12件";
    struct Case {
        bool received;
        std::int64_t refused, duplicates;
        std::string text;
    };
    // Refused and already held files share one pair of brackets, parted by a dot, and a zero count
    // is left out. The last case shows that refusals are told even for a device from which nothing
    // was ever received.
    const Case cases[] = {
        {false, 0, 0, "まだ受け取っていません"},
        {true, 0, 0, last},
        {true, 1, 0, last + "（受け取れなかったファイル 1件）"},
        {true, 0, 2, last + "（もうある録音 2件）"},
        {true, 1, 2, last + "（受け取れなかったファイル 1件・もうある録音 2件）"},
        {false, 3, 0, "まだ受け取っていません（受け取れなかったファイル 3件）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Device device;
        if (c.received)
            device.lastReceivedAt = *at;
        // The 12 matches the count in the expected text and applies only when there is a date of
        // receipt.
        device.receivedCount = c.received ? 12 : 0;
        device.refusedCount = c.refused;
        device.duplicateCount = c.duplicates;
        EXPECT_EQ(DevicesSettingsPage::receivedText(device), c.text);
    }
}

TEST(DevicesSettingsPageTests, ADevicesRowShowsWhatItsFilesBecame) {
    PageFixture f;
    f.addDevice("00000000000000aa", "Desk");
    Store& store = f.library.store();
    store.noteReceived("00000000000000aa", Date(1'780'000'000));
    // One file taken, one refused and two already held, which must come out as three separate
    // numbers in the row.
    for (const auto outcome : {SentFile::Outcome::taken, SentFile::Outcome::refused,
                               SentFile::Outcome::duplicate, SentFile::Outcome::duplicate}) {
        SentFile file;
        file.deviceID = "00000000000000aa";
        // The number of rows so far serves as the envelope, which gives 0, 1, 2, 3 as each file
        // adds a row, so no two files share one.
        file.envelope = std::to_string(store.db.query("SELECT * FROM device_files").size());
        file.name = "会議.m4a";
        file.outcome = outcome;
        file.at = Date(1'780'000'000);
        store.noteSentFile(file);
    }
    f.storeSettings([](AppSettings& s) { s.receiveEnabled = true; });
    auto& page = f.open();
    auto* row = page.findChild<QWidget*>("device:00000000000000aa");
    ASSERT_TRUE(row);
    auto* received = row->findChild<QLabel*>("deviceReceived");
    ASSERT_TRUE(received);
    // The taken file is counted as received, while the refused one and the two duplicates appear
    // only in the brackets.
    EXPECT_EQ(received->text().toStdString(),
              "最後に受け取った: " + Formatters::dateTime(Date(1'780'000'000)) +
                  "・1件（受け取れなかったファイル 1件・もうある録音 2件）");
}

TEST(DevicesSettingsPageTests, TheScanSummaryListsOnlyWhatHappened) {
    // A time with single digits: the hour is shown without a leading zero, the minutes and seconds
    // with one, as in 9:05:07.
    const auto at = LocalZone::date(2026, 12, 15, 9, 5, 7);
    ASSERT_TRUE(at);
    struct Case {
        std::int64_t chunks, mirrored, pending, imported;
        std::string text;
    };
    // Zero counts leave no trace in the text. The first case shows that imported recordings are
    // not mentioned even when there are some; the last fixes the order as chunks, waiting chunks,
    // mirrored conversations.
    const Case cases[] = {
        {0, 0, 0, 3, "最後に見回った時刻 9:05:07"},
        {2, 0, 0, 0, "最後に見回った時刻 9:05:07・常時録音の塊を 2件受け取り"},
        {0, 0, 4, 0,
         "最後に見回った時刻 9:05:07・会話への区切り待ちの塊 4件（無音が2分続くと会話になります）"},
        {1, 5, 2, 0,
         "最後に見回った時刻 9:05:07・常時録音の塊を 1件受け取り・会話への区切り待ちの塊 "
         "2件（無音が2分続くと会話になります）・会話を 5件用意"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Report report;
        report.at = *at;
        report.chunks = c.chunks;
        report.mirrored = c.mirrored;
        report.imported = c.imported;
        // The number of waiting chunks is not part of the report and is passed beside it.
        EXPECT_EQ(DevicesSettingsPage::statusText(report, c.pending), c.text);
    }
}

/// A TCP port held by "another program" for as long as it lives: listening on every address of
/// both families, as the library's server would.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET6, SOCK_STREAM, 0)) {
        // With IPV6_V6ONLY off, the one IPv6 socket also takes IPv4 connections, so the port is
        // occupied for both families.
        int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        // The port in the address stays 0, which asks the system to pick a free one.
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof address;
        // After listening, getsockname() tells which port was picked. If any step fails, port_
        // stays 0, and the tests assert against that before they use it.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin6_port);
    }
    // The object owns its descriptor; a copy would close it a second time.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(DevicesSettingsPageTests, APortTakenByAnotherProgramIsSaidAndAnotherOneChosenHereIsUsed) {
    // Lives to the end of the test, so the port stays taken throughout.
    HeldPort taken;
    ASSERT_NE(taken.port(), 0);
    PageFixture f;
    f.storeSettings([&](AppSettings& s) {
        s.receiveEnabled = true;
        s.serverPort = taken.port();
    });
    // With the factory emptied, the model does not get the fixture's receiver, so this has to
    // happen before make().
    f.environment.makeReceiver = {};  // the real receiver and its server
    f.make();
    auto& page = f.open();
    // The real server reports its state in its own time, so each round of waiting settles the
    // pending work and looks again. Only the start of the text is compared, since the rest holds
    // the port or the reason.
    const auto settledOn = [&](const std::string& prefix) {
        return waitUntil([&] {
            f.settle();
            return f.model->serverState().starts_with(prefix);
        });
    };
    ASSERT_TRUE(settledOn("待ち受けできません")) << f.model->serverState();
    const QString refused =
        QString::fromStdString("待ち受けできません: ポート " + std::to_string(taken.port()) +
                               " 番はほかのプログラムが使っています");
    EXPECT_TRUE(shown(oneWithText<QLabel>(page, refused), page)) << f.model->serverState();
    // Found by its beginning, because only the first sentence matters here. Hidden labels are
    // found too, so whether it is shown is checked afterwards.
    QLabel* hint = nullptr;
    for (auto* label : page.findChildren<QLabel*>())
        if (label->text().startsWith("ほかの番号を「ポート」に入れて「受け取る」を押してください"))
            hint = label;
    EXPECT_TRUE(shown(hint, page));
    // The address shown leads to the other program: it is not offered for copying.
    auto copies = page.findChildren<QPushButton*>("copy-address");
    ASSERT_EQ(copies.size(), 1);
    EXPECT_FALSE(copies[0]->isEnabled());

    // Another port, chosen on this page.
    std::uint16_t free = 0;
    {
        // The system picks a port for the probe, and the end of the scope gives it back, so that
        // the page's server can bind it. The first port is still held, so the two differ.
        const HeldPort probe;
        free = probe.port();
    }
    ASSERT_NE(free, 0);
    auto* port = page.findChild<QSpinBox*>();
    ASSERT_TRUE(port);
    // The field starts with the stored port, the one that turned out to be taken.
    EXPECT_EQ(port->value(), taken.port());
    port->setValue(free);
    auto* use = oneWithText<QPushButton>(page, "受け取る");
    ASSERT_TRUE(use);
    use->click();
    // Changing the port must restart the listening without turning receiving off and on.
    ASSERT_TRUE(settledOn("待ち受け中")) << f.model->serverState();
    EXPECT_EQ(f.model->serverState(), "待ち受け中（" + std::to_string(free) + "番）");
    EXPECT_EQ(f.library.store().settingValue("server_port"), std::to_string(free));
    QCoreApplication::processEvents();  // rows made while shown appear through the event loop
    EXPECT_TRUE(shown(oneWithText<QLabel>(page, QString::fromStdString("http://test.local:" +
                                                                       std::to_string(free))),
                      page));
    // Fetched again, as the address row may have been rebuilt for the new port.
    copies = page.findChildren<QPushButton*>("copy-address");
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(copies[0]->isEnabled());
    // Uses the label found earlier, so it relies on the page hiding the hint and not deleting it.
    EXPECT_FALSE(shown(hint, page));

    // Receiving is turned off while the model still exists, so the real receiver is told to stop
    // before the fixture is torn down.
    f.change([](AppSettings& s) { s.receiveEnabled = false; });
}

TEST(DevicesSettingsPageTests, RendersWithEveryPartShown) {
    PageFixture f;
    f.writeLibraryIdentity();
    f.addDevice("00000000000000bb", "書斎の MacBook");
    f.library.store().setMirror("00000000000000bb", true);
    // All three ways of receiving are on, so that each section has its details to draw.
    f.storeSettings([](AppSettings& s) {
        s.receiveEnabled = true;
        s.tailnetEnabled = true;
        s.p2pEnabled = true;
    });
    f.make();
    Report report;
    report.requests = {sender("0123456789abcdef", "会議室の Recorder", senderKeyFor123)};
    report.chunks = 2;
    report.failed = {"封筒を開けません: 壊れています"};
    f.receiver().nextScan = report;
    auto& page = f.open();
    // Each carrier gets a different state: the server is listening, the tailnet asks for a
    // sign-in, and P2P is ready with its code.
    f.receiver().onServer("待ち受け中（8124番）");
    f.tailnet(CarrierState::needsLogin("https://login.example/a"));
    f.p2p(CarrierState::ready("qm1-7f3a9c2e51d04b8a"));
    report.at = Date(1'797'210'000);
    QCoreApplication::processEvents();  // rows made while shown appear through the event loop
    // Grows the page to the size its content asks for, but at least 640 by 400, so that nothing is
    // cut off in the picture.
    page.resize(page.sizeHint().expandedTo(QSize(640, 400)));
    QImage image = page.grab().toImage();
    EXPECT_FALSE(image.isNull());
    // The resize alone guarantees 400, so at a pixel ratio of 1 a greater height means that the
    // content itself asked for more room.
    EXPECT_GT(image.height(), 400);
    // Set QUILLMERE_PAGE_PNG to a file name to look at the page.
    if (const char* out = std::getenv("QUILLMERE_PAGE_PNG"))
        image.save(QString::fromLocal8Bit(out));
}

}  // namespace
}  // namespace quillmere::testing
