/*
 * Opens a library that can be read but not written and checks that the model refuses changes with
 * one text, starts no receiver and leaves the data as it was. The fixture fills the library
 * through its writable store first, then makes the normal open fail with EROFS so that make falls
 * back to the read-only open. The model tests compare notices, rows and file names before and
 * after. The window tests build real settings widgets over the same model and look at what they
 * show or leave out.
 */
#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "QuillmereApp/Settings/DevicesSettingsPage.hpp"
#include "QuillmereApp/Settings/SettingsWindow.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "ReceivingFixture.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

// Collects the paths below a folder relative to it, directories included, in a sorted set that can
// be compared with ==. Errors end the walk quietly, so a missing folder gives an empty set. Names
// are compared, not contents.
std::set<std::string> filesUnder(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        names.insert(it->path().lexically_relative(folder).string());
    return names;
}

/// A library whose data root refused the read-write open (a read-only disk), opened for reading
/// as the application does, with a conversation, a person and an approved device in it and
/// receiving switched on.
struct ReadOnlyFixture : ReceivingFixture {
    std::int64_t conversationID = 0;
    // Counts calls that reach the stubbed model download; a refused action must leave it at 0.
    int downloads = 0;
    // Counts calls that reach the stubbed model removal, in the same way.
    int removals = 0;

    // The order matters: rows and settings are written through the fixture's own store, and the
    // environment is changed before a test calls make, which is when the model opens the library.
    ReadOnlyFixture() {
        conversationID = library.addRecording().conversationID;
        library.store().createPerson("佐藤", TestLibrary::fixedNow, std::nullopt,
                                     TestLibrary::fixedNow);
        addDevice("00000000000000aa", "Desk");
        storeSettings([](AppSettings& s) { s.receiveEnabled = true; });
        // EROFS is the system's error for a read-only file system, and it is what sends the model
        // to openReadOnlyStore below.
        environment.openStore = [](const AppPaths&) -> std::shared_ptr<Store> {
            throw std::system_error(EROFS, std::generic_category(), "open");
        };
        // Opens the same paths the fixture wrote to, so the model finds the conversation, the
        // person and the device stored above.
        environment.openReadOnlyStore = [](const AppPaths& paths) {
            return std::make_shared<Store>(paths, true);
        };
        // The stub does nothing but count, so a download that slipped past the refusal would show
        // up without touching the network.
        environment.models.download = [this](const AppPaths&, const std::string&,
                                             const std::function<void(double)>&) { ++downloads; };
        environment.models.remove = [this](const AppPaths&, const std::string&) { ++removals; };
        // Reports the model as installed, so that deleting it cannot be passed over for having
        // nothing to delete.
        environment.models.isInstalled = [](const AppPaths&, const std::string&) { return true; };
        environment.models.installedVariant = [](const AppPaths&) {
            return std::optional<std::string>("small");
        };
    }

    // The one text expected in the notice, in writeRefusal and inside the longer receiver message.
    // It ends with the data root's path, so it has to be built for each fixture.
    std::string refusal() const {
        return "このフォルダには書き込めません: " + library.root().string();
    }
};

TEST(AppModelReadOnlyTests, EveryWritingActionIsRefusedWithTheOneText) {
    ReadOnlyFixture f;
    auto& model = f.make();
    ASSERT_EQ(model.writeRefusal(), f.refusal());
    ASSERT_TRUE(model.store());
    // People, devices, settings and file names are copied before the actions run and compared
    // again after the last one.
    const auto people = model.store()->people();
    ASSERT_EQ(people.size(), 1u);
    const auto devices = model.store()->devices();
    ASSERT_EQ(devices.size(), 1u);
    const auto recordings = model.store()->recentRecordings(10);
    ASSERT_EQ(recordings.size(), 1u);
    const auto settingsBefore = model.settings();
    const auto filesBefore = filesUnder(f.library.root());
    const Card card =
        Card::make("0123456789abcdef", "会議室の Recorder", "a2V5", TestLibrary::fixedNow);
    const auto id = f.conversationID;

    // One row per action that would write to the library or its data root: a new action is
    // covered by adding its row.
    struct Action {
        const char* name;
        std::function<void()> run;
    };
    // The lambdas hold references to the locals above, so those have to stay alive until the loop
    // is done. Each row passes arguments that ask for a real change, such as a new title or
    // another kind, so an action cannot pass by having nothing to do.
    const Action actions[] = {
        {"import", [&] { model.importFiles({f.library.root() / "a.wav"}, SourceKind::file, "x"); }},
        {"voice memos", [&] { model.importVoiceMemos(false); }},
        {"save settings", [&] { model.saveSettings(); }},
        {"switch an engine", [&] { model.setEngine("whisper", false); }},
        {"download a model", [&] { model.downloadWhisper("small"); }},
        {"delete a model", [&] { model.deleteWhisper("small"); }},
        {"backfill", [&] { model.backfill("whisper"); }},
        {"title", [&] { model.setTitle(id, "新しい題"); }},
        {"kind", [&] { model.setKind(id, ConversationKind::meeting); }},
        {"trash", [&] { model.delete_(id); }},
        {"restore", [&] { model.restore(id); }},
        {"purge", [&] { model.purge(id); }},
        {"retry", [&] { model.retry(recordings[0]); }},
        {"retry failed", [&] { model.retryFailed(); }},
        {"retranscribe", [&] { model.retranscribe(id); }},
        {"name voices", [&] { model.assignVoices({1}, people[0].id); }},
        {"register a person",
         [&] { model.registerPerson("鈴木", TestLibrary::fixedNow, {}, {1}); }},
        {"rename a person", [&] { model.renamePerson(people[0], "佐藤さん"); }},
        {"consent", [&] { model.setConsent(people[0], TestLibrary::fixedNow.adding(60)); }},
        {"note", [&] { model.setNote(people[0], "営業部"); }},
        {"delete a person", [&] { model.deletePerson(people[0]); }},
        {"backfill speakers", [&] { model.backfillSpeakers(); }},
        {"speaker models", [&] { model.downloadSpeakerModels(); }},
        {"approve", [&] { model.approve(card); }},
        {"decline", [&] { model.decline(card); }},
        {"remove a device", [&] { model.removeDevice(devices[0]); }},
        {"mirror", [&] { model.setMirror(devices[0], true); }},
        {"rights", [&] { model.setDeviceAccess(devices[0], true, true); }},
        {"rename a device", [&] { model.renameDevice(devices[0], "机"); }},
        {"rename the library", [&] { model.renameLibrary("新しい名前"); }},
    };
    for (const auto& action : actions) {
        SCOPED_TRACE(action.name);
        // Clears the last refusal; otherwise an action that said nothing would pass on the text
        // left by the row before it.
        model.browser().setNotice(std::nullopt);
        // A throwing action is recorded as a failure under its name and the loop goes on, so one
        // bad row does not hide the others.
        try {
            action.run();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "threw: " << error.what();
        }
        // Lets queued tasks finish first, so that a refusal or a write coming from a task is seen
        // under the right row.
        f.settle();
        EXPECT_EQ(model.browser().notice(), f.refusal());
    }

    // Nothing outside the database was touched either.
    EXPECT_EQ(f.downloads, 0);
    EXPECT_EQ(f.removals, 0);
    EXPECT_EQ(model.settings(), settingsBefore);
    EXPECT_EQ(filesUnder(f.library.root()), filesBefore);
    EXPECT_EQ(model.store()->people(), people);
    EXPECT_EQ(model.store()->devices(), devices);
    // The kind row asked for a meeting, so the old kind here shows that the request did not reach
    // the database.
    EXPECT_EQ(model.store()->conversation(id)->kind, ConversationKind::conversation);
}

// The stored settings have receiving switched on and a device is approved, so the read-only
// library is what keeps the receiver from starting.
TEST(AppModelReadOnlyTests, NoReceiverStartsAndTheDevicesPageSaysWhy) {
    ReadOnlyFixture f;
    auto& model = f.make();
    EXPECT_TRUE(f.receivers.empty());
    EXPECT_FALSE(model.hasReceiver());
    EXPECT_EQ(model.serverState(),
              "このライブラリには書き込めないので受け取りません（" + f.refusal() + "）");
    // The devices stay listed, and reading the library's name makes no identity.
    EXPECT_EQ(model.devices().size(), 1u);
    EXPECT_EQ(model.libraryName(), "");
    EXPECT_FALSE(fs::exists(f.library.root() / "keys" / "library.json"));
}

// On a writable library the same menu call gives the item for transcribing again and canEdit is
// true; here both have to be withheld.
TEST(AppModelReadOnlyTests, NothingIsOfferedThatCouldOnlyBeRefused) {
    ReadOnlyFixture f;
    auto& model = f.make();
    const auto conversation = model.store()->conversation(f.conversationID);
    ASSERT_TRUE(conversation);
    EXPECT_TRUE(model.extraMenuItems(*conversation).empty());
    EXPECT_FALSE(model.canEdit());
}

/// A change in the settings window is refused: the window itself says so, and the switch goes
/// back to what the library holds instead of showing a value that is never kept.
TEST(AppModelReadOnlyTests, TheSettingsWindowSaysWhyAndPutsTheFieldBack) {
    ReadOnlyFixture f;
    auto& model = f.make();
    // Chosen before the window is built, so that pageView holds the page with the voice memo
    // switch.
    model.setSettingsPage(SettingsPage::importing);
    SettingsWindow window(model);
    // Qt reports a child widget as visible only when its window is shown, so isVisible below
    // depends on this call.
    window.show();
    f.settle();
    auto* line = window.findChild<QLabel*>("writeRefusal");
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->isVisible());
    // Searched for as a part of the text, so the line may say more around the refusal.
    EXPECT_NE(line->text().indexOf(QString::fromStdString(f.refusal())), -1)
        << line->text().toStdString();

    // This box is found by its label, so a change of wording ends in the ASSERT below rather than
    // in a null pointer.
    QCheckBox* autoImport = nullptr;
    for (auto* box : window.pageView()->findChildren<QCheckBox*>())
        if (box->text() == "ボイスメモを自動で取り込む")
            autoImport = box;
    ASSERT_NE(autoImport, nullptr);
    ASSERT_FALSE(autoImport->isChecked());
    // Acts like a user's click: it flips the box and sends its signals. The box is unticked
    // before, so a tick left standing afterwards would show a value the library does not hold.
    autoImport->click();
    f.settle();
    EXPECT_FALSE(model.settings().autoVoiceMemos);
    EXPECT_FALSE(autoImport->isChecked());
}

TEST(AppModelReadOnlyTests, TheDevicesPageOffersNoAddressToCopy) {
    ReadOnlyFixture f;
    auto& model = f.make();
    model.refreshBox();  // as the page does when it comes into view
    f.settle();
    // Without known addresses a missing copy button would prove nothing, so this is asserted
    // first.
    ASSERT_FALSE(model.serverAddresses().empty());  // the addresses are known all the same
    DevicesSettingsPage page(model);
    // No button on the page may carry the copy label, and the line checked below explains why
    // receiving is off.
    for (auto* button : page.findChildren<QAbstractButton*>())
        EXPECT_NE(button->text(), "コピー");
    auto* line = page.findChild<QLabel*>("readOnlyReceiving");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "読み取り専用で開いたライブラリなので、ほかの機器からは受け取れません");
}

}  // namespace
}  // namespace quillmere::testing
