/*
 * Drives the speakers settings page through its widgets and checks the texts shown, the rows kept
 * and what reaches the store. SpeakerLibrary fills a test library with people and voices, and
 * PersonPage adds a model and a shown page on top of it for the tests about person rows. Data goes
 * into the library before the model is made, and showing the page starts its load. Background work
 * waits until f.settle(), so a test can look at the state in between by not settling yet. Day and
 * time texts depend on the time zone, so tests that compare them fix TZ first.
 */
#include "QuillmereApp/Settings/SpeakersSettingsPage.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "QuillmereApp/Settings/PersonRow.hpp"
#include "QuillmereApp/Settings/VoiceBundleRow.hpp"
#include "QuillmereAppTests/AppModelFixture.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereUI/Views/SettingsForm.hpp"
#include "QuillmereUI/Widgets/ElidedLabel.hpp"
#include "QuillmereUI/Widgets/SymbolLabel.hpp"
#include "Support/Checked.hpp"
#include "Support/TempDir.hpp"
#include "Support/VoiceRows.hpp"

namespace quillmere::testing {
namespace {

// A print of eight values with a single 1 at `axis`, which must be 0 to 7. Two prints on the same
// axis are equal and two on different axes have a dot product of 0, so the tests decide exactly
// which voices are alike.
std::vector<float> print(int axis) {
    std::vector<float> values(8, 0.0f);
    values[static_cast<std::size_t>(axis)] = 1.0f;
    return values;
}

/// A library with two people (佐藤 with a consent day, a note and one linked voice; 山田 without
/// a consent day), two groups of unnamed voices (two similar voices in two conversations, and
/// one voice alone) and one hidden voice.
struct SpeakerLibrary {
    // Writes straight to the fixture's database, so it has to run before f.make(). The three
    // conversations lie two days, one day and zero days before fixedNow, which gives each group a
    // known last date.
    explicit SpeakerLibrary(AppModelFixture& f) : rows(f.library.db()) {
        Store& store = f.library.store();
        auto meeting =
            rows.conversation(TestLibrary::fixedNow.adding(-2 * 86400.0), "定例ミーティング");
        rows.recording(meeting, true);
        auto talk = rows.conversation(TestLibrary::fixedNow.adding(-86400.0), "一対一の面談");
        rows.recording(talk, true);
        auto call = rows.conversation(TestLibrary::fixedNow, "取引先との電話");
        rows.recording(call, true);

        sato = store.createPerson("佐藤", TestLibrary::fixedNow.adding(-10 * 86400.0), "営業部",
                                  TestLibrary::fixedNow.adding(-10 * 86400.0));
        // Created with a consent day, which the UPDATE below clears. The day of entry, five days
        // before fixedNow, stays and is what the consent picker falls back to.
        yamada = store.createPerson("山田", TestLibrary::fixedNow, std::nullopt,
                                    TestLibrary::fixedNow.adding(-5 * 86400.0));
        f.library.db().execute("UPDATE people SET consent_at = NULL WHERE id = ?", yamada);

        // One Voice is reused for all five inserts, so a field keeps its last value until it is
        // set again. The hidden voice and 佐藤's voice, for example, both inherit the call
        // conversation, 45 seconds and the range [5,11].
        VoiceRows::Voice v;
        v.conversationID = meeting;
        v.print = print(0);
        v.seconds = 120;
        v.sampleRanges = {"[83.6,89.6]", "[120,126]"};
        groupA.push_back(rows.voice(v));
        // The print is still the one on axis 0, so this voice joins the first one in a group
        // although it comes from another conversation. Together they speak 120 + 60 = 180 seconds
        // and have three samples.
        v.conversationID = talk;
        v.seconds = 60;
        v.sampleRanges = {"[10,16]"};
        groupA.push_back(rows.voice(v));
        v.conversationID = call;
        v.print = print(1);
        v.seconds = 45;
        v.sampleRanges = {"[5,11]"};
        groupB.push_back(rows.voice(v));
        // An axis of its own keeps this voice apart from the others, so it forms a third group
        // once it is no longer hidden.
        v.print = print(2);
        v.hidden = true;
        hidden = rows.voice(v);
        v.print = print(3);
        // Must be reset, or 佐藤's voice would be stored as hidden too.
        v.hidden = false;
        auto satoVoice = rows.voice(v);
        // Linking the voice to a person takes it out of the unnamed groups and gives 佐藤 the one
        // conversation and one voice that the row counts.
        store.assignVoices({satoVoice}, sato);
    }

    // Declared first because the constructor body inserts through it; tests also use it later to
    // add voices or read their columns.
    VoiceRows rows;
    std::int64_t sato = 0, yamada = 0, hidden = 0;
    std::vector<std::int64_t> groupA, groupB;
};

std::vector<std::string> namesOf(const SpeakersSettingsPage& page) {
    std::vector<std::string> names;
    for (const PersonRow* row : page.personRows())
        names.push_back(row->person().name);
    return names;
}

// Asks whether the widget is hidden anywhere between itself and the page, so the answer does not
// depend on the page being on screen.
bool shown(const QWidget* widget, const QWidget& page) { return widget->isVisibleTo(&page); }

TEST(SpeakersSettingsPageTests, ListsThePeopleAndTheVoiceGroupsOfTheLibrary) {
    ScopedEnv tz("TZ", "Asia/Tokyo");
    AppModelFixture f;
    SpeakerLibrary library(f);
    auto& model = f.make();
    SpeakersSettingsPage page(model);
    page.show();
    f.settle();

    EXPECT_FALSE(shown(page.noPeopleText(), page));
    ASSERT_EQ(namesOf(page), (std::vector<std::string>{"佐藤", "山田"}));
    const PersonRow& sato = *quillmere::testing::item(page.personRows(), 0);
    const PersonRow& yamada = *quillmere::testing::item(page.personRows(), 1);
    EXPECT_EQ(sato.countsLabel()->text().toStdString(), "会話1件・声紋に入れた声1");
    EXPECT_EQ(sato.noteField()->text().toStdString(), "営業部");
    // fixedNow is 09:00 on 14 December 2026 in Tokyo, and the consent day was stored ten days
    // earlier.
    EXPECT_EQ(sato.consentDate()->date(), QDate(2026, 12, 4));
    EXPECT_FALSE(shown(sato.consentWarning(), page));
    EXPECT_FALSE(shown(sato.nameAgainNotice(), page));
    // Without a consent day the picker shows the day the person was entered, with a warning.
    EXPECT_EQ(yamada.consentDate()->date(), QDate(2026, 12, 9));
    EXPECT_TRUE(shown(yamada.consentWarning(), page));
    EXPECT_EQ(yamada.consentWarning()->text().toStdString(), "同意を得た日が入っていません");
    EXPECT_TRUE(yamada.noteField()->text().isEmpty());

    EXPECT_FALSE(shown(page.voicesProgress(), page));
    EXPECT_FALSE(shown(page.noVoicesText(), page));
    ASSERT_EQ(page.bundleRows().size(), 2u);
    const VoiceBundleRow& first = *quillmere::testing::item(page.bundleRows(), 0);
    EXPECT_EQ(first.numberLabel()->text().toStdString(), "声1");
    // The first group's 180 seconds become three minutes, and its last conversation is the one a
    // day before fixedNow.
    EXPECT_EQ(first.summaryLabel()->text().toStdString(),
              "約3分・会話2件・最後 2026/12/13(日) 09:00");
    EXPECT_EQ(first.conversationsLabel()->fullText().toStdString(),
              "定例ミーティング・一対一の面談");
    ASSERT_EQ(first.sampleButtons().size(), 3u);
    EXPECT_EQ(quillmere::testing::item(first.sampleButtons(), 0)->text().toStdString(), "1");
    // The first sample starts at 83.6 seconds, shown as 1:23 with the fraction dropped.
    EXPECT_EQ(quillmere::testing::item(first.sampleButtons(), 0)->toolTip().toStdString(),
              "会話の 1:23 から数秒鳴らす");
    EXPECT_EQ(quillmere::testing::item(page.bundleRows(), 1)->numberLabel()->text().toStdString(),
              "声2");
    EXPECT_EQ(quillmere::testing::item(page.bundleRows(), 1)
                  ->conversationsLabel()
                  ->fullText()
                  .toStdString(),
              "取引先との電話");

    EXPECT_TRUE(shown(page.unhideButton(), page));
    EXPECT_EQ(page.unhideButton()->text().toStdString(),
              "「名前を付けない」にした声（1）を一覧に戻す");
}

TEST(SpeakersSettingsPageTests, APersonWhosePrintIsOfAnOlderFormIsAskedToBeNamedAgain) {
    ScopedEnv tz("TZ", "Asia/Tokyo");
    AppModelFixture f;
    SpeakerLibrary library(f);
    // A voice measured by a newer printer: prints of another length.
    VoiceRows::Voice v;
    // This voice has to be in the library before the model is made. Its print has 12 values
    // against the 8 in 佐藤's, and that one difference is enough to make 佐藤's print count as the
    // older form.
    v.conversationID = library.rows.conversation(TestLibrary::fixedNow, "新しい会話");
    v.print = std::vector<float>(12, 0.25f);
    library.rows.voice(v);
    auto& model = f.make();
    SpeakersSettingsPage page(model);
    page.show();
    f.settle();

    ASSERT_EQ(namesOf(page), (std::vector<std::string>{"佐藤", "山田"}));
    const PersonRow& sato = *quillmere::testing::item(page.personRows(), 0);
    const PersonRow& yamada = *quillmere::testing::item(page.personRows(), 1);
    EXPECT_TRUE(shown(sato.nameAgainNotice(), page));
    EXPECT_EQ(sato.nameAgainNotice()->text().toStdString(),
              "声紋の作り方が新しくなりました。この人の声をもう一度名付けると、また候補に出ます");
    // Nobody named any voice of 山田's: nothing to name again.
    EXPECT_FALSE(shown(yamada.nameAgainNotice(), page));
}

TEST(SpeakersSettingsPageTests, TheModelRowShowsTheIndicatorTheInstalledLabelOrTheDownload) {
    struct Case {
        bool installed;
        bool preparing;
        bool indicator, label, download;
    };
    // All four combinations of the two inputs. Exactly one of the three widgets is shown in each,
    // and a running preparation wins over the installed state: {true, true} shows the indicator,
    // not the label.
    const Case cases[] = {
        {false, false, false, false, true},
        {true, false, false, true, false},
        {false, true, true, false, false},
        {true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.installed) + std::to_string(c.preparing));
        AppModelFixture f;
        // The lambda refers to the loop's current case. That holds because the fixture and its
        // model live only within the same pass of the loop.
        f.environment.models.speakerModelsInstalled = [&c](const AppPaths&) { return c.installed; };
        auto& model = f.make();
        SpeakersSettingsPage page(model);
        page.show();
        f.settle();
        if (c.preparing) {
            // Not followed by f.settle(): settling would run the waiting work, and the state to be
            // checked would be gone.
            model.downloadSpeakerModels();  // its work waits in the background
            ASSERT_TRUE(model.preparingSpeakerModels());
        }
        EXPECT_EQ(shown(page.modelProgress(), page), c.indicator);
        EXPECT_EQ(shown(page.modelInstalledLabel(), page), c.label);
        EXPECT_EQ(shown(page.downloadButton(), page), c.download);
        if (c.label) {
            EXPECT_EQ(page.modelInstalledLabel()->text().toStdString(),
                      "使えます（ダウンロードは要りません）");
        }
        if (c.download) {
            EXPECT_EQ(page.downloadButton()->text().toStdString(), "準備する");
            // Only the case with neither input set gets here. The click has to switch the row to
            // its indicator at once, before any background work runs.
            page.downloadButton()->click();
            EXPECT_TRUE(model.preparingSpeakerModels());
            EXPECT_TRUE(shown(page.modelProgress(), page));
        }
    }
}

TEST(SpeakersSettingsPageTests, TheBackfillButtonFollowsTheSwitchAndTheMissingCount) {
    AppModelFixture f;
    VoiceRows rows(f.library.db());
    auto waiting = rows.conversation(TestLibrary::fixedNow);
    rows.recording(waiting, true);
    // With its stage at done, the recording's conversation is the one counted as still missing its
    // speakers.
    f.library.db().execute("UPDATE recordings SET stage = 'done'");
    auto& model = f.make();
    SpeakersSettingsPage page(model);
    page.show();
    f.settle();
    ASSERT_EQ(model.speakersMissing(), 1);
    EXPECT_TRUE(page.enabledSwitch()->isChecked());
    EXPECT_TRUE(shown(page.backfillButton(), page));
    EXPECT_EQ(page.backfillButton()->text().toStdString(), "まだの1件も聞き分ける");

    // Switching off has to reach the model's settings and the store, where the value is the text
    // "0". The button goes although one conversation is still missing its speakers, so it needs
    // both the switch and a count.
    page.enabledSwitch()->click();
    f.settle();
    EXPECT_FALSE(model.settings().speakersEnabled);
    EXPECT_EQ(f.library.store().settingValue("speakers_enabled"), "0");
    EXPECT_FALSE(shown(page.backfillButton(), page));

    page.enabledSwitch()->click();
    f.settle();
    EXPECT_TRUE(model.settings().speakersEnabled);
    EXPECT_TRUE(shown(page.backfillButton(), page));

    page.backfillButton()->click();
    f.settle();
    EXPECT_EQ(model.browser().notice(),
              "0件の会話で話者を聞き分けます（新しく取り込んだ会話を先に処理します）");
}

TEST(SpeakersSettingsPageTests, EmptyListsShowTheirTextsAndTheFirstLoadItsIndicator) {
    AppModelFixture f;
    auto& model = f.make();
    SpeakersSettingsPage page(model);
    page.show();  // starts the reload; its groups wait in the background
    // Before settling, the people part already shows its empty text, while the voices part shows
    // only its indicator. Saying that there are no voices would be premature until the groups have
    // arrived.
    ASSERT_TRUE(model.loadingVoices());
    EXPECT_TRUE(shown(page.noPeopleText(), page));
    EXPECT_TRUE(page.personRows().empty());
    EXPECT_TRUE(shown(page.voicesProgress(), page));
    EXPECT_FALSE(shown(page.noVoicesText(), page));
    EXPECT_FALSE(shown(page.unhideButton(), page));

    f.settle();
    EXPECT_FALSE(shown(page.voicesProgress(), page));
    EXPECT_TRUE(shown(page.noVoicesText(), page));
    // With the load done, the empty text takes the indicator's place.
    EXPECT_TRUE(page.bundleRows().empty());
}

TEST(SpeakersSettingsPageTests, AReloadKeepsTheListedGroupsWithoutAnIndicator) {
    AppModelFixture f;
    SpeakerLibrary library(f);
    auto& model = f.make();
    SpeakersSettingsPage page(model);
    page.show();
    f.settle();
    // A copy of the row pointers. Comparing it later checks that the same widgets are still there,
    // not merely rows with equal contents.
    const auto before = page.bundleRows();
    ASSERT_EQ(before.size(), 2u);

    page.reloadButton()->click();
    // The reload is still under way here, so the checks that follow see the page in the middle of
    // it. The indicator belongs to a load with nothing listed yet.
    ASSERT_TRUE(model.loadingVoices());
    EXPECT_EQ(page.bundleRows(), before);
    EXPECT_FALSE(shown(page.voicesProgress(), page));
    f.settle();
    // The same groups come back: their rows stay.
    EXPECT_EQ(page.bundleRows(), before);
}

TEST(SpeakersSettingsPageTests, HidingAGroupTakesItOffAndTheFooterBringsTheVoicesBack) {
    AppModelFixture f;
    SpeakerLibrary library(f);
    auto& model = f.make();
    SpeakersSettingsPage page(model);
    page.show();
    f.settle();
    ASSERT_EQ(page.bundleRows().size(), 2u);

    quillmere::testing::item(page.bundleRows(), 0)->hideButton()->click();
    f.settle();
    // Hiding works on the whole group: each of its voices gets the flag in the database.
    for (auto voice : library.groupA)
        EXPECT_EQ(library.rows.voiceColumn(voice, "hidden"), SQLValue::int_(1));
    ASSERT_EQ(page.bundleRows().size(), 1u);
    EXPECT_EQ(quillmere::testing::item(page.bundleRows(), 0)
                  ->conversationsLabel()
                  ->fullText()
                  .toStdString(),
              "取引先との電話");
    // Numbers are positions in the list, not fixed to a group: what was 声2 moves up to 声1 when the
    // first group goes.
    EXPECT_EQ(quillmere::testing::item(page.bundleRows(), 0)->numberLabel()->text().toStdString(),
              "声1");
    // The two voices just hidden plus the one the library hid from the start.
    EXPECT_EQ(page.unhideButton()->text().toStdString(),
              "「名前を付けない」にした声（3）を一覧に戻す");

    page.unhideButton()->click();
    f.settle();
    EXPECT_EQ(model.hiddenVoiceCount(), 0);
    EXPECT_FALSE(shown(page.unhideButton(), page));
    // Unhiding brings back every hidden voice, so the one hidden from the start now appears as a
    // group of its own beside the two known ones.
    EXPECT_EQ(page.bundleRows().size(), 3u);
}

TEST(SpeakersSettingsPageTests, NamingAGroupOpensTheSheetWithTheNumberShownAndAllItsVoices) {
    AppModelFixture f;
    SpeakerLibrary library(f);
    auto& model = f.make();
    SpeakersSettingsPage page(model);
    page.show();
    f.settle();

    quillmere::testing::item(page.bundleRows(), 0)->nameButton()->click();
    ASSERT_TRUE(page.naming());
    EXPECT_EQ(page.naming()->title, "声1");
    // The sheet gets the ids of both voices in the group, so naming covers all of them and not
    // just the one whose sample was heard.
    EXPECT_EQ(page.naming()->speakerIDs, library.groupA);
    ASSERT_NE(page.sheet(), nullptr);
    EXPECT_EQ(page.sheet()->heading()->text().toStdString(), "声1に名前を付ける");

    page.sheet()->cancelButton()->click();
    // Cancelling clears the naming request and the sheet together, which leaves the page ready to
    // open the next one.
    EXPECT_FALSE(page.naming());
    EXPECT_EQ(page.sheet(), nullptr);

    quillmere::testing::item(page.bundleRows(), 1)->nameButton()->click();
    ASSERT_TRUE(page.naming());
    EXPECT_EQ(page.naming()->title, "声2");
    EXPECT_EQ(page.naming()->speakerIDs, library.groupB);
}

// A member with 40 seconds of speech that started `id` hours after fixedNow, so a higher id is
// also a later voice. It has one sample unless the test passes others.
VoiceBundle::Member member(std::int64_t id, std::int64_t conversation, std::string title,
                           bool audio, std::vector<TimeRange> samples = {{83.6, 89.6}}) {
    VoiceBundle::Member m;
    m.id = id;
    m.conversationID = conversation;
    m.conversationTitle = std::move(title);
    m.startedAt = TestLibrary::fixedNow.adding(static_cast<double>(id) * 3600);
    m.speechSeconds = 40;
    m.samples = std::move(samples);
    m.audioAvailable = audio;
    return m;
}

TEST(SpeakersSettingsPageTests, AGroupRowListsItsSamplesAndAtMostFourTitles) {
    struct Case {
        const char* what;
        std::vector<VoiceBundle::Member> members;
        std::size_t buttons;
        bool noAudio;
        std::string titles;
    };
    // A sample gets a button only if its member has audio: in the second case one member has a
    // sample but no audio and the other has audio but no sample, so there are none. Buttons stop
    // at three even with four or five samples. Titles are listed per member, repeats included, and
    // a fifth is replaced by ほか.
    const Case cases[] = {
        {"one member", {member(1, 1, "朝会", true)}, 1, false, "朝会"},
        {"no playable audio",
         {member(1, 1, "朝会", false), member(2, 2, "昼会", true, {})},
         0,
         true,
         "朝会・昼会"},
        {"four members",
         {member(1, 1, "朝会", true), member(2, 1, "朝会", true), member(3, 2, "昼会", true),
          member(4, 3, "夕会", true)},
         3,
         false,
         "朝会・朝会・昼会・夕会"},
        {"five members",
         {member(1, 1, "a", true), member(2, 2, "b", true), member(3, 3, "c", true),
          member(4, 4, "d", true), member(5, 5, "e", true)},
         3,
         false,
         "a・b・c・d ほか"},
    };
    AppModelFixture f;
    auto& model = f.make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is built directly from a bundle, without a page or a library, so each case
        // controls its members exactly.
        VoiceBundleRow row(model, 1, VoiceBundle{c.members}, {});
        EXPECT_EQ(row.sampleButtons().size(), c.buttons);
        EXPECT_EQ(row.noAudioLabel() != nullptr, c.noAudio);
        if (c.noAudio) {
            EXPECT_EQ(row.noAudioLabel()->text().toStdString(), "音声がありません");
        }
        EXPECT_EQ(row.conversationsLabel()->fullText().toStdString(), c.titles);
    }
}

TEST(SpeakersSettingsPageTests, AGroupSummaryTellsHowMuchWhereAndWhenTheVoiceSpoke) {
    ScopedEnv tz("TZ", "UTC");
    VoiceBundle bundle{{member(1, 1, "朝会", true), member(2, 2, "昼会", true)}};
    // 100 + 80 = 180 seconds gives three minutes. The last time comes from member 2, two hours
    // after fixedNow, which is midnight in UTC.
    quillmere::testing::item(bundle.members, 0).speechSeconds = 100;
    quillmere::testing::item(bundle.members, 1).speechSeconds = 80;
    EXPECT_EQ(VoiceBundleRow::summary(bundle).toStdString(),
              "約3分・会話2件・最後 2026/12/14(月) 02:00");
    bundle.members = {member(1, 1, "朝会", true)};
    // Below a minute the summary counts in seconds instead of minutes.
    quillmere::testing::item(bundle.members, 0).speechSeconds = 59;
    EXPECT_EQ(VoiceBundleRow::summary(bundle).toStdString(),
              "約59秒・会話1件・最後 2026/12/14(月) 01:00");
}

TEST(SpeakersSettingsPageTests, APlayButtonPlaysItsSample) {
    AppModelFixture f;
    auto& model = f.make();
    // Taken before the click, because a changed token is the sign that the model has started a new
    // playback.
    const auto token = model.sampleToken();
    VoiceBundleRow row(model, 1, VoiceBundle{{member(1, 1, "朝会", true, {{2, 4}})}}, {});
    ASSERT_EQ(row.sampleButtons().size(), 1u);
    quillmere::testing::item(row.sampleButtons(), 0)->click();
    EXPECT_NE(model.sampleToken(), token);
    ASSERT_EQ(f.timers.size(), 1u);
    // The sample runs from second 2 to second 4, so the one timer set is for 4 - 2 = 2 seconds.
    EXPECT_DOUBLE_EQ(f.timers[0].seconds, 2.0);
}

// Shared start for the person row tests: the library is filled, the model made, and the page shown
// and settled. The fixture passed in must outlive it. Row 0 is 佐藤 and row 1 is 山田.
struct PersonPage {
    explicit PersonPage(AppModelFixture& f) : library(f), model(f.make()), page(model) {
        page.show();
        f.settle();
    }
    // Uses at(), so a missing row throws instead of reading past the end.
    PersonRow& row(std::size_t index) { return *page.personRows().at(index); }

    // Members are initialised in the order declared here: the library's data must be in place
    // before f.make() runs, and the page needs the model. Changing the order would break both.
    SpeakerLibrary library;
    AppModel& model;
    SpeakersSettingsPage page;
};

TEST(SpeakersSettingsPageTests, RenamingThroughThePencilStoresTheTrimmedNameInTheSameRow) {
    AppModelFixture f;
    PersonPage p(f);
    PersonRow* sato = &p.row(0);
    EXPECT_FALSE(shown(sato->nameField(), p.page));
    sato->editButton()->click();
    EXPECT_TRUE(sato->editing());
    EXPECT_TRUE(shown(sato->nameField(), p.page));
    EXPECT_EQ(sato->nameField()->text().toStdString(), "佐藤");

    // The space in front and the line break behind must both be gone from the stored name.
    sato->nameField()->setText(" 佐々木\n");
    QTest::keyClick(sato->nameField(), Qt::Key_Return);
    EXPECT_FALSE(sato->editing());
    f.settle();
    ASSERT_EQ(p.page.personRows().size(), 2u);
    // The same widget must show the new name; a rename does not rebuild the row.
    EXPECT_EQ(&p.row(0), sato);
    EXPECT_EQ(sato->nameLabel()->text().toStdString(), "佐々木");

    // A blank name closes the editor and changes nothing.
    sato->editButton()->click();
    sato->nameField()->setText("  ");
    sato->saveButton()->click();
    EXPECT_FALSE(sato->editing());
    f.settle();
    EXPECT_EQ(quillmere::testing::item(f.library.store().people(), 0).name, "佐々木");
}

TEST(SpeakersSettingsPageTests, RowsKeepWhatIsBeingEditedWhenThePeopleReload) {
    AppModelFixture f;
    PersonPage p(f);
    PersonRow* yamada = &p.row(1);
    yamada->editButton()->click();
    yamada->nameField()->setText("山田太");
    yamada->noteField()->setText("書きかけ");
    // Neither text has been saved, so the store still holds the old values. The reload must not
    // write those over the open name editor or the half-written note.
    p.model.refreshSpeakers();
    f.settle();
    EXPECT_EQ(&p.row(1), yamada);
    EXPECT_TRUE(yamada->editing());
    EXPECT_EQ(yamada->nameField()->text().toStdString(), "山田太");
    EXPECT_EQ(yamada->noteField()->text().toStdString(), "書きかけ");
}

TEST(SpeakersSettingsPageTests, ANoteIsStoredOnlyWhenReturnIsPressed) {
    AppModelFixture f;
    PersonPage p(f);
    PersonRow& yamada = p.row(1);
    yamada.noteField()->setText("経理部");
    // Typing alone leaves the store untouched. After Return the note is already stored when
    // keyClick() comes back, so no settling is needed.
    EXPECT_EQ(quillmere::testing::item(f.library.store().people(), 1).note, std::nullopt);
    QTest::keyClick(yamada.noteField(), Qt::Key_Return);
    EXPECT_EQ(quillmere::testing::item(f.library.store().people(), 1).note, "経理部");
}

TEST(SpeakersSettingsPageTests, PickingAConsentDayStoresItAndTheWarningGoes) {
    ScopedEnv tz("TZ", "Asia/Tokyo");
    AppModelFixture f;
    PersonPage p(f);
    PersonRow& yamada = p.row(1);
    ASSERT_TRUE(shown(yamada.consentWarning(), p.page));
    // Setting the date stores it without a separate save. Three days before fixedNow is 11
    // December at 09:00 in Tokyo, so the expected moment holds only in this time zone.
    yamada.consentDate()->setDate(QDate(2026, 12, 11));
    f.settle();
    const auto stored = quillmere::testing::item(f.library.store().people(), 1).consentAt;
    ASSERT_TRUE(stored);
    // The day picked, at the time of day the picker showed (the entry time, 09:00 in Tokyo).
    EXPECT_EQ(*stored, TestLibrary::fixedNow.adding(-3 * 86400.0));
    EXPECT_FALSE(shown(yamada.consentWarning(), p.page));
}

TEST(SpeakersSettingsPageTests, DeletingAPersonNeedsTheConfirmation) {
    AppModelFixture f;
    PersonPage p(f);
    PersonRow& yamada = p.row(1);
    yamada.deleteButton()->click();
    ASSERT_NE(yamada.deleteDialog(), nullptr);
    EXPECT_EQ(yamada.deleteDialog()->text().toStdString(), "「山田」を消しますか？");
    EXPECT_EQ(yamada.deleteDialog()->informativeText().toStdString(),
              "この人の声紋を消し、会話の話者は「話者1」などに戻します。会話と文字は消えません");
    // Settling with the dialog still open shows that the first click has not queued a deletion.
    f.settle();
    EXPECT_EQ(f.library.store().people().size(), 2u);

    yamada.deleteDialog()->button(QMessageBox::Cancel)->click();
    // Any answer closes the dialog and the row forgets it, so the next click on delete opens a new
    // one.
    EXPECT_EQ(yamada.deleteDialog(), nullptr);
    f.settle();
    EXPECT_EQ(f.library.store().people().size(), 2u);

    yamada.deleteButton()->click();
    ASSERT_NE(yamada.deleteConfirmButton(), nullptr);
    EXPECT_EQ(yamada.deleteConfirmButton()->text().toStdString(), "声紋ごと消す");
    yamada.deleteConfirmButton()->click();
    f.settle();
    EXPECT_EQ(f.library.store().people().size(), 1u);
    EXPECT_EQ(p.model.browser().notice(), "「山田」と声紋を消しました");
    EXPECT_EQ(p.page.personRows().size(), 1u);
}

TEST(SpeakersSettingsPageTests, RendersTheFixtureLibraryInJapanese) {
    ScopedEnv tz("TZ", "Asia/Tokyo");
    AppModelFixture f;
    SpeakerLibrary library(f);
    auto& model = f.make();
    SpeakersSettingsPage page(model);
    page.resize(680, 900);
    page.show();
    f.settle();
    QWidget* form = page.form();
    // Gives the form its full wanted height, so that the picture covers all of it and not just
    // what fits in the 900 pixels of the page.
    form->resize(680, form->sizeHint().height());
    // Layouts settle in the event loop, which these tests do not run otherwise.
    QCoreApplication::sendPostedEvents();
    const QImage image = form->grab().toImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(image.height(), 400);
    // Something is drawn: the picture is not one flat colour.
    const QRgb corner = image.pixel(0, 0);
    bool varied = false;
    // Looks at every seventh pixel in both directions and stops at the first that differs from the
    // corner, which is enough to tell a drawn form from a blank one.
    for (int y = 0; y < image.height() && !varied; y += 7)
        for (int x = 0; x < image.width() && !varied; x += 7)
            varied = image.pixel(x, y) != corner;
    EXPECT_TRUE(varied);
    // Where the picture goes when someone wants to look at it.
    if (const char* dir = std::getenv("QUILLMERE_PNG_DIR")) {
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(QString(dir) + "/speakers-settings.png"));
    }
}

}  // namespace
}  // namespace quillmere::testing
