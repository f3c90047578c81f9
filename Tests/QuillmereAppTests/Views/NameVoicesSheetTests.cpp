/*
 * Drives the sheet that names voices through its widgets and checks the outcome in the sheet's
 * result, the database rows and the browser's notice. People put straight into the store reach the
 * picker only if the model refreshes its speakers before the sheet is built. Saving registers a
 * new person at once but links the voices in the background, so checks on links and notices come
 * after settle().
 */
#include "QuillmereApp/Views/NameVoicesSheet.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuillmereAppTests/AppModelFixture.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"
#include "Support/VoiceRows.hpp"

namespace quillmere::testing {
namespace {

/// 2026-12-14 20:00:00 UTC, already the 15th in Tokyo.
constexpr Date openedAt = TestLibrary::fixedNow.adding(20 * 3600);

// An empty id list is valid: the sheet then registers a person and has no voice to link. The
// default title is the one the heading test expects to see.
NamingTarget targetFor(std::vector<std::int64_t> ids, std::string title = "声3") {
    return NamingTarget{UUID::random(), std::move(ids), std::move(title)};
}

// Writes to the store behind the model's back, so tests that pick this person call
// refreshSpeakers() and settle() afterwards.
std::int64_t personNamed(AppModelFixture& f, const std::string& name) {
    return f.library.store().createPerson(name, TestLibrary::fixedNow, std::nullopt,
                                          TestLibrary::fixedNow);
}

// Selects by the id stored with each entry, not by position. findData gives -1 for a person the
// picker lacks; the assertion then leaves only this helper, and the calling test runs on with the
// earlier choice.
void choose(NameVoicesSheet& sheet, std::int64_t personID) {
    const int index = sheet.picker()->findData(QVariant::fromValue<qint64>(personID));
    ASSERT_GE(index, 0);
    sheet.picker()->setCurrentIndex(index);
}

TEST(NameVoicesSheetTests, SavingNeedsAChosenPersonOrANamedPersonWhoConsented) {
    struct Case {
        const char* what;
        bool existing;
        const char* name;
        bool consent;
        bool canSave;
    };
    const Case cases[] = {
        {"nothing typed", false, "", false, false},
        {"blanks only, consent on", false, "  \n\t", true, false},
        {"ideographic space only, consent on", false, "\u3000", true, false},
        {"a name without consent", false, "山田", false, false},
        {"a name with consent", false, "山田", true, true},
        {"a name in blanks with consent", false, " 山田\n", true, true},
        {"an existing person, fields empty", true, "", false, true},
        {"an existing person, a name without consent", true, "山田", false, true},
    };
    AppModelFixture f;
    const auto sato = personNamed(f, "佐藤");
    auto& model = f.make();
    model.refreshSpeakers();
    f.settle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh sheet for each case, so no text or consent carries over from the one before.
        NameVoicesSheet sheet(model, targetFor({1}));
        if (c.existing)
            choose(sheet, sato);
        sheet.nameField()->setText(c.name);
        sheet.consentSwitch()->setChecked(c.consent);
        EXPECT_EQ(sheet.canSave(), c.canSave);
        EXPECT_EQ(sheet.saveButton()->isEnabled(), c.canSave);
    }
}

TEST(NameVoicesSheetTests, OffersANewPersonFirstThenThePeopleByName) {
    AppModelFixture f;
    // Added in the opposite order to the one expected, so a picker that kept insertion order would
    // fail.
    personNamed(f, "山田");
    personNamed(f, "佐藤");
    auto& model = f.make();
    model.refreshSpeakers();
    f.settle();
    NameVoicesSheet sheet(model, targetFor({1}));
    std::vector<std::string> options;
    for (int i = 0; i < sheet.picker()->count(); ++i)
        options.push_back(sheet.picker()->itemText(i).toStdString());
    EXPECT_EQ(options, (std::vector<std::string>{"新しい人", "佐藤", "山田"}));
    EXPECT_EQ(sheet.choice(), 0);
    EXPECT_EQ(sheet.heading()->text().toStdString(), "声3に名前を付ける");
    // Qualified because the sheet's own constant `width` hides the inherited function of that
    // name.
    EXPECT_EQ(sheet.QWidget::width(), NameVoicesSheet::width);
}

TEST(NameVoicesSheetTests, TheNewPersonFieldsShowOnlyForANewPersonAndKeepWhatWasTyped) {
    AppModelFixture f;
    const auto sato = personNamed(f, "佐藤");
    auto& model = f.make();
    model.refreshSpeakers();
    f.settle();
    NameVoicesSheet sheet(model, targetFor({1}));
    EXPECT_FALSE(sheet.consentDate()->isEnabled());
    sheet.consentSwitch()->setChecked(true);
    EXPECT_TRUE(sheet.consentDate()->isEnabled());
    sheet.nameField()->setText("山田");

    choose(sheet, sato);
    // The sheet is never opened in this test, so isVisible() would be false for every child;
    // isHidden() tells whether the fields themselves were hidden.
    EXPECT_TRUE(sheet.newPersonFields()->isHidden());
    sheet.picker()->setCurrentIndex(0);
    EXPECT_FALSE(sheet.newPersonFields()->isHidden());
    EXPECT_EQ(sheet.nameField()->text().toStdString(), "山田");
    EXPECT_TRUE(sheet.consentSwitch()->isChecked());
}

TEST(NameVoicesSheetTests, SavingANewPersonRegistersThemAndNamesTheVoices) {
    AppModelFixture f;
    VoiceRows rows(f.library.db());
    std::vector<std::int64_t> voices;
    std::vector<std::int64_t> lines;
    for (int i = 0; i < 2; ++i) {
        // Two conversations two hours apart, each with one voice and one line, which give the
        // count of 2 in the notice below.
        auto conversation = rows.conversation(TestLibrary::fixedNow.adding(i * 7200.0));
        rows.recording(conversation, false);
        VoiceRows::Voice v;
        v.conversationID = conversation;
        voices.push_back(rows.voice(v));
        lines.push_back(rows.line(conversation, 1, 5));
    }
    auto& model = f.make();
    const auto revision = model.browser().detailRevision();

    // The injected clock fixes the opening time, so the stored consent can be compared exactly
    // with openedAt when the date is left alone.
    NameVoicesSheet sheet(model, targetFor(voices), nullptr, [] { return openedAt; });
    // open() returns at once, whereas exec() would block the test before it could fill in the
    // fields.
    sheet.open();
    sheet.nameField()->setText("山田");
    sheet.consentSwitch()->setChecked(true);
    sheet.noteField()->setText("営業部");
    sheet.saveButton()->click();
    // The sheet is gone before the voices are linked in the background.
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    // Checked before settle(): the person is already registered while the links are still pending.
    ASSERT_EQ(model.people().size(), 1u);

    f.settle();
    EXPECT_EQ(model.browser().notice(), "「山田」を付けました（名前が変わった会話 2件）");
    // Two conversations changed their names, yet the detail is revised just once for the whole
    // save.
    EXPECT_EQ(model.browser().detailRevision(), revision + 1);
    const auto people = f.library.store().people();
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].name, "山田");
    EXPECT_EQ(people[0].consentAt, openedAt);
    EXPECT_EQ(people[0].note, "営業部");
    for (auto voice : voices)
        EXPECT_EQ(rows.voiceColumn(voice, "person_id"), SQLValue::int_(people[0].id));
    for (auto line : lines)
        EXPECT_EQ(rows.speakerOf(line), "山田");
}

TEST(NameVoicesSheetTests, AnEmptyNoteIsStoredAsNone) {
    AppModelFixture f;
    auto& model = f.make();
    NameVoicesSheet sheet(model, targetFor({}));
    sheet.nameField()->setText("山田");
    sheet.consentSwitch()->setChecked(true);
    sheet.save();
    f.settle();
    const auto people = f.library.store().people();
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].note, std::nullopt);
    // A target without voices registers the person and links nothing.
    EXPECT_EQ(model.browser().notice(), std::nullopt);
}

TEST(NameVoicesSheetTests, PickingADayKeepsTheTimeOfDayTheSheetOpenedWith) {
    for (const char* zone : {"UTC", "Asia/Tokyo"}) {
        SCOPED_TRACE(zone);
        // Set before the sheet is built, since the day it shows is worked out in the local zone.
        ScopedEnv tz("TZ", zone);
        AppModelFixture f;
        auto& model = f.make();
        NameVoicesSheet sheet(model, targetFor({}), nullptr, [] { return openedAt; });
        EXPECT_EQ(sheet.consentDate()->date(),
                  std::string(zone) == "UTC" ? QDate(2026, 12, 14) : QDate(2026, 12, 15));
        sheet.consentSwitch()->setChecked(true);
        sheet.consentDate()->setDate(sheet.consentDate()->date().addDays(-3));
        // Three days back is the same instant in both zones: 11 December 20:00 in UTC, and 12
        // December 05:00 in Tokyo, which is also 20:00 UTC on the 11th. Reading the picked day as
        // midnight, or as a UTC day, would break one of the cases.
        EXPECT_EQ(sheet.consentAt(), openedAt.adding(-3 * 86400.0));
        sheet.nameField()->setText("山田");
        sheet.save();
        f.settle();
        ASSERT_EQ(f.library.store().people().size(), 1u);
        EXPECT_EQ(quillmere::testing::item(f.library.store().people(), 0).consentAt,
                  openedAt.adding(-3 * 86400.0));
    }
}

TEST(NameVoicesSheetTests, AnExistingPersonGetsTheVoicesAndNobodyIsCreated) {
    AppModelFixture f;
    VoiceRows rows(f.library.db());
    auto conversation = rows.conversation(TestLibrary::fixedNow);
    rows.recording(conversation, false);
    VoiceRows::Voice v;
    v.conversationID = conversation;
    auto voice = rows.voice(v);
    const auto sato = personNamed(f, "佐藤");
    auto& model = f.make();
    model.refreshSpeakers();
    f.settle();

    NameVoicesSheet sheet(model, targetFor({voice}));
    // Typed before the existing person is chosen, so the leftover name must neither register
    // someone nor rename the voice.
    sheet.nameField()->setText("山田");
    choose(sheet, sato);
    sheet.save();
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    f.settle();
    EXPECT_EQ(f.library.store().people().size(), 1u);
    EXPECT_EQ(rows.voiceColumn(voice, "person_id"), SQLValue::int_(sato));
    EXPECT_EQ(model.browser().notice(), "「佐藤」を付けました（名前が変わった会話 1件）");
}

TEST(NameVoicesSheetTests, CancellingOrIncompleteInputStoresNothing) {
    AppModelFixture f;
    VoiceRows rows(f.library.db());
    auto conversation = rows.conversation(TestLibrary::fixedNow);
    VoiceRows::Voice v;
    v.conversationID = conversation;
    auto voice = rows.voice(v);
    auto& model = f.make();

    // Name and consent are both complete, so cancelling is the only thing that keeps this person
    // from being stored.
    NameVoicesSheet cancelled(model, targetFor({voice}));
    cancelled.open();
    cancelled.nameField()->setText("山田");
    cancelled.consentSwitch()->setChecked(true);
    cancelled.cancelButton()->click();
    EXPECT_EQ(cancelled.result(), QDialog::Rejected);

    NameVoicesSheet incomplete(model, targetFor({voice}));
    incomplete.open();
    incomplete.nameField()->setText("山田");
    // Called directly because a click on the disabled button would do nothing; this shows that
    // save() itself refuses incomplete input and leaves the sheet open.
    incomplete.save();  // no consent yet
    EXPECT_TRUE(incomplete.isVisible());

    // Lets background work finish first, so a late write would be caught by the checks for nothing
    // stored.
    f.settle();
    EXPECT_TRUE(f.library.store().people().empty());
    EXPECT_TRUE(rows.voiceColumn(voice, "person_id").isNull());
    EXPECT_EQ(model.browser().notice(), std::nullopt);
}

TEST(NameVoicesSheetTests, AFailedRegistrationIsShownLinksNothingAndClosesTheSheet) {
    AppModelFixture f;
    VoiceRows rows(f.library.db());
    auto conversation = rows.conversation(TestLibrary::fixedNow);
    VoiceRows::Voice v;
    v.conversationID = conversation;
    auto voice = rows.voice(v);
    // Makes every insert into people fail inside the database, so the sheet meets a real store
    // error after its own checks have passed.
    f.library.db().execute("CREATE TRIGGER no_people BEFORE INSERT ON people BEGIN "
                           "SELECT RAISE(ABORT, 'refused'); END");
    auto& model = f.make();

    NameVoicesSheet sheet(model, targetFor({voice}));
    sheet.open();
    sheet.nameField()->setText("山田");
    sheet.consentSwitch()->setChecked(true);
    sheet.saveButton()->click();
    // The sheet closes even though registering failed; the error is told in the browser's notice
    // instead.
    EXPECT_FALSE(sheet.isVisible());
    f.settle();
    ASSERT_TRUE(model.browser().notice());
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // error text after it open.
    EXPECT_EQ(model.browser().notice()->rfind("人を登録できませんでした: ", 0), 0u);
    EXPECT_TRUE(rows.voiceColumn(voice, "person_id").isNull());
}

}  // namespace
}  // namespace quillmere::testing
