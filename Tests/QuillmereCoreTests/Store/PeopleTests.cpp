/*
 * Exercises how people, their voice prints and the speaker names on conversation lines stay in
 * step. Conversations, voices and lines are written straight into the database, a store call is
 * made, and the resulting columns are read back. Linking or unlinking a voice rebuilds the
 * person's print from the voices the user linked, and a changed print sets off a new pass over the
 * automatic matches, which can rename lines as well. Voices must therefore be in place before the
 * call they are meant to react to, and later steps in a test build on the state left by earlier
 * ones.
 */
#include <cmath>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "QuillmereCore/Records/TimeRange.hpp"
#include "QuillmereCore/Speakers/VoicePrint.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/QuillmereError.hpp"
#include "Support/TestLibrary.hpp"
#include "Support/VoiceRows.hpp"

using namespace quillmere;

// Voice rows name only the fields a case is about; the others keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
using quillmere::testing::VoiceRows;

namespace {

// The three times differ so that a value stored in the wrong date column shows up.
const Date consent(1'700'000'000);
const Date entered(1'700'000'100);
const Date day(1'780'000'000);

// Each test gets its own library. The members depend on one another from top to bottom: the store
// comes from the library, and the row writer uses the store's database, so their order must be
// kept.
class PeopleTests : public ::testing::Test {
protected:
    quillmere::testing::TestLibrary library;
    Store& store = library.store();
    VoiceRows rows{store.db};

    // Reads the raw row to reach columns such as the stored print and the sample count. An id that
    // does not exist makes at(0) throw, which fails the test.
    Row personRow(std::int64_t id) {
        return store.db.query("SELECT * FROM people WHERE id = ?", id).at(0);
    }
    // A person without a print has NULL in this column, which comes out as nullopt.
    std::optional<std::vector<float>> printOf(std::int64_t person) {
        return VoicePrint::decode(personRow(person).blob("embedding"));
    }
    std::int64_t peopleCount() {
        return *store.db.query("SELECT COUNT(*) AS n FROM people").at(0).int_("n");
    }
};

// Two missing prints count as equal. The elements are compared exactly, so the expected print has
// to be computed the same way as the stored one, usually through VoicePrint::mean. A failed ASSERT
// leaves only this helper, and the calling test runs on.
void expectPrint(const std::optional<std::vector<float>>& actual,
                 const std::optional<std::vector<float>>& expected) {
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!actual)
        return;
    ASSERT_EQ(actual->size(), expected->size());
    for (std::size_t i = 0; i < actual->size(); ++i)
        EXPECT_EQ((*actual)[i], (*expected)[i]) << i;
}

}  // namespace

TEST_F(PeopleTests, CreatingTrimsTheNameAndRefusesABlankOne) {
    const auto ann = store.createPerson("  Ann\n", consent, std::string(""), entered);
    const Row row = personRow(ann);
    EXPECT_EQ(row.string("name"), "Ann");
    EXPECT_EQ(row.date("consent_at"), consent);
    // The empty note passed in is stored as NULL, so "no note" has a single form in the table.
    EXPECT_TRUE(row["note"].isNull());
    EXPECT_TRUE(row["embedding"].isNull());
    EXPECT_EQ(row.int_("samples"), 0);
    EXPECT_EQ(row.date("created_at"), entered);
    EXPECT_EQ(row.date("updated_at"), entered);

    const auto bob = store.createPerson("Bob", consent, std::string(" 同僚 \n"), entered);
    EXPECT_EQ(personRow(bob).string("note"), " 同僚 \n");  // notes are kept as written
    EXPECT_NE(ann, bob);

    // The last entry is the ideographic space, so trimming has to know more than ASCII blanks.
    // Otherwise a name that looks empty would be accepted.
    for (const char* blank : {"", "   ", " \n\t", "\u3000"}) {
        SCOPED_TRACE(blank);
        // The error is caught by hand because its domain, code and message are all checked, which
        // EXPECT_THROW alone cannot do.
        try {
            store.createPerson(blank, consent, std::nullopt, entered);
            ADD_FAILURE() << "a blank name was accepted";
        } catch (const QuillmereError& error) {
            EXPECT_EQ(error.domain(), "Quillmere");
            EXPECT_EQ(error.code(), 40);
            EXPECT_EQ(error.description(), "名前が空です");
        }
    }
    // The four refused names left no rows behind.
    EXPECT_EQ(peopleCount(), 2);
}

TEST_F(PeopleTests, PeopleAreListedByNameWithTheirConversationCounts) {
    const auto zed = store.createPerson("Zed", consent, std::nullopt, entered);
    const auto ann = store.createPerson("Ann", consent, std::string("note"), entered);
    const auto c1 = rows.conversation(day), c2 = rows.conversation(day.adding(60));
    // Ann gets two voices in the first conversation and one in the second. Counting voices would
    // give 3, while the number of different conversations is 2.
    rows.voice({.conversationID = c1, .personID = ann, .assignedBy = "user"});
    rows.voice({.conversationID = c1, .personID = ann, .assignedBy = "auto", .similarity = 0.9});
    rows.voice({.conversationID = c2, .personID = ann, .assignedBy = "auto", .similarity = 0.9});

    const auto people = store.people();
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[0].id, ann);
    EXPECT_EQ(people[0].name, "Ann");
    EXPECT_EQ(people[0].note, "note");
    EXPECT_EQ(people[0].conversationCount, 2);  // automatic links count too, each conversation once
    EXPECT_EQ(people[1].id, zed);
    EXPECT_EQ(people[1].conversationCount, 0);
    EXPECT_EQ(store.conversations(ann), (std::set<std::int64_t>{c1, c2}));
    EXPECT_TRUE(store.conversations(zed).empty());
}

TEST_F(PeopleTests, UpdatingChangesOnlyWhatIsGiven) {
    const auto ann = store.createPerson("Ann", consent, std::string("old"), entered);
    const auto c = rows.conversation(day);
    rows.voice({.conversationID = c, .personID = ann, .assignedBy = "user"});
    const auto line = rows.line(c, 1, 3, std::string("Ann"));
    // The conversation's change time is kept so the test can tell a rename, which has to move it,
    // from an edit that touches only the person.
    const Date before = rows.updatedAt(c);

    // A consent date alone: no line is touched.
    store.updatePerson(ann, std::nullopt, Date(1'700'000'500), std::nullopt);
    // An argument of nullopt means "leave as it is", so the name and the note survive while the
    // person's own change time moves on.
    Row row = personRow(ann);
    EXPECT_EQ(row.date("consent_at"), Date(1'700'000'500));
    EXPECT_GT(*row.date("updated_at"), entered);
    EXPECT_EQ(row.string("name"), "Ann");
    EXPECT_EQ(row.string("note"), "old");
    EXPECT_EQ(rows.updatedAt(c), before);

    // A new name reaches the person's lines and moves the conversation's change time.
    store.updatePerson(ann, std::string(" Annie "), std::nullopt, std::nullopt);
    EXPECT_EQ(personRow(ann).string("name"), "Annie");
    EXPECT_EQ(rows.speakerOf(line), "Annie");
    EXPECT_GT(rows.updatedAt(c), before);

    // An empty note clears the note.
    store.updatePerson(ann, std::nullopt, std::nullopt, std::string(""));
    EXPECT_TRUE(personRow(ann)["note"].isNull());

    // A blank name makes the whole call write nothing, and is no error.
    const Row unchanged = personRow(ann);
    store.updatePerson(ann, std::string("  "), Date(1'600'000'000), std::string("new"));
    // The whole row is compared, which covers the consent date and the note that were passed along
    // with the blank name, and the change time too.
    EXPECT_EQ(personRow(ann), unchanged);

    // An unknown person is no error.
    EXPECT_NO_THROW(store.updatePerson(9999, std::string("Nobody"), consent, std::nullopt));
}

TEST_F(PeopleTests, DeletingForgetsThePersonsVoicesAndRenamesTheirLines) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const auto c = rows.conversation(day);
    // One voice was linked by the user and the other matched automatically; deleting the person
    // has to treat both alike. The second one speaks from 10 to 20, so the line at 11 to 13
    // belongs to it.
    const auto linked = rows.voice({.conversationID = c,
                                    .print = std::vector<float>{1, 0},
                                    .personID = ann,
                                    .assignedBy = "user"});
    const auto matched = rows.voice({.conversationID = c,
                                     .print = std::vector<float>{1, 0},
                                     .personID = ann,
                                     .assignedBy = "auto",
                                     .similarity = 0.9,
                                     .turnStart = 10,
                                     .turnEnd = 20});
    const auto line1 = rows.line(c, 1, 3, std::string("Ann"));
    const auto line2 = rows.line(c, 11, 13, std::string("Ann"));

    store.deletePerson(ann);
    for (auto voice : {linked, matched}) {
        SCOPED_TRACE(voice);
        // Clearing assigned_by as well puts the voice back to undecided, unlike an unlink, which
        // keeps the value "user". The voice's own print goes too, not just the link to the person.
        for (const char* column : {"person_id", "assigned_by", "similarity", "embedding"})
            EXPECT_TRUE(rows.voiceColumn(voice, column).isNull()) << column;
    }
    // With the name gone, the lines fall back to numbered speakers, and the two voices stay
    // distinguishable.
    EXPECT_EQ(rows.speakerOf(line1), "話者1");
    EXPECT_EQ(rows.speakerOf(line2), "話者2");
    EXPECT_TRUE(store.people().empty());
    // Without prints they are never offered for naming again either.
    EXPECT_TRUE(store.unnamedVoiceBundles(100, 10).empty());
}

TEST_F(PeopleTests, AssigningNoVoicesChangesNothing) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const Row before = personRow(ann);
    // An empty list returns early for linking and unlinking alike: no conversation is counted, and
    // the person's change time does not move.
    EXPECT_EQ(store.assignVoices({}, ann), 0);
    EXPECT_EQ(store.assignVoices({}, std::nullopt), 0);
    EXPECT_EQ(personRow(ann), before);
}

TEST_F(PeopleTests, LinkingVoicesBuildsThePrintFromTheLongOnes) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const auto c = rows.conversation(day);
    const std::vector<float> a{1, 0, 0}, b{0, 1, 0}, shortVoice{0, 0, 1};
    // The three voices have 25, 20 and 10 seconds of speech around the enrolment minimum of 20,
    // and their prints point in different directions, so the resulting print shows which voices
    // went into it.
    const auto v25 = rows.voice({.conversationID = c, .print = a, .seconds = 25});
    const auto v20 = rows.voice(
        {.conversationID = c, .print = b, .seconds = 20, .turnStart = 10, .turnEnd = 20});
    const auto v10 = rows.voice(
        {.conversationID = c, .print = shortVoice, .seconds = 10, .turnStart = 20, .turnEnd = 30});
    const auto line = rows.line(c, 11, 13);

    EXPECT_GE(store.assignVoices({v25, v20, v10}, ann), 1);
    Row row = personRow(ann);
    EXPECT_EQ(row.int_("samples"), 2);  // the 10-second voice is left out
    // The 20-second voice counts, so the minimum is inclusive.
    expectPrint(printOf(ann), VoicePrint::mean({a, b}));
    EXPECT_EQ(rows.speakerOf(line), "Ann");
    // Being too short for the print does not affect the link: the 10-second voice becomes Ann's by
    // the user's decision like the others.
    for (auto voice : {v25, v20, v10}) {
        EXPECT_EQ(rows.voiceColumn(voice, "assigned_by"), SQLValue::text("user"));
        EXPECT_EQ(rows.voiceColumn(voice, "person_id"), SQLValue::int_(ann));
    }

    // Only the 25-second one reaches the minimum: it alone makes the print.
    store.assignVoices({v20}, std::nullopt);
    EXPECT_EQ(personRow(ann).int_("samples"), 1);
    expectPrint(printOf(ann), VoicePrint::mean({a}));

    // None does: all of them count.
    store.assignVoices({v25}, std::nullopt);
    // Only the 10-second voice is left. Rather than leaving Ann without a print, the rebuild falls
    // back to the voices below the minimum.
    EXPECT_EQ(personRow(ann).int_("samples"), 1);
    expectPrint(printOf(ann), VoicePrint::mean({shortVoice}));
    const auto v5 = rows.voice({.conversationID = c, .print = a, .seconds = 5});
    store.assignVoices({v5}, ann);
    // The fallback takes all the short voices, 10 and 5 seconds, and not just the longest one.
    EXPECT_EQ(personRow(ann).int_("samples"), 2);
    expectPrint(printOf(ann), VoicePrint::mean({shortVoice, a}));

    // No voices left: no print.
    store.assignVoices({v10, v5}, std::nullopt);
    EXPECT_TRUE(personRow(ann)["embedding"].isNull());
    EXPECT_EQ(personRow(ann).int_("samples"), 0);
    EXPECT_EQ(store.people().at(0).conversationCount, 0);
}

TEST_F(PeopleTests, LinkingToAnUnknownPersonFailsAndChangesNothing) {
    const auto c = rows.conversation(day);
    const auto v = rows.voice({.conversationID = c, .print = std::vector<float>{1, 0}});
    EXPECT_THROW(store.assignVoices({v}, 4242), DBError);
    // The voice is still undecided after the exception, so the failed call left no half-made link.
    EXPECT_TRUE(rows.voiceColumn(v, "assigned_by").isNull());
}

TEST_F(PeopleTests, UnlinkingKeepsTheDecisionAndOffersTheVoiceAgain) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const auto c = rows.conversation(day);
    // The prints score 0.6 with each other. That is enough to make the mean of both differ clearly
    // from the first alone, so the rebuild after unlinking can be seen.
    const std::vector<float> a{1, 0, 0}, b{0.6f, 0.8f, 0};
    const auto keep = rows.voice({.conversationID = c, .print = a, .seconds = 40});
    const auto v = rows.voice({.conversationID = c,
                               .print = b,
                               .seconds = 40,
                               .hidden = true,
                               .turnStart = 10,
                               .turnEnd = 20});
    store.assignVoices({keep, v}, ann);
    EXPECT_EQ(rows.voiceColumn(v, "hidden"), SQLValue::int_(0));  // linking shows it again
    expectPrint(printOf(ann), VoicePrint::mean({a, b}));

    store.assignVoices({v}, std::nullopt);
    EXPECT_TRUE(rows.voiceColumn(v, "person_id").isNull());
    // The voice has no person but still carries "user". This combination means the user took the
    // name away, and it is what keeps automatic matching off the voice later.
    EXPECT_EQ(rows.voiceColumn(v, "assigned_by"), SQLValue::text("user"));
    EXPECT_EQ(rows.voiceColumn(v, "hidden"), SQLValue::int_(0));
    expectPrint(printOf(ann), VoicePrint::mean({a}));  // rebuilt without it

    const auto bundles = store.unnamedVoiceBundles(100, 10);
    // Only the unlinked voice is offered; the other is still Ann's and so not unnamed.
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(bundles[0].members.at(0).id, v);

    // It would match Ann now (0.6 against her print), but the user's decision stands; so does
    // it when its print is Ann's very own.
    store.db.execute("UPDATE conversation_speakers SET embedding = ? WHERE id = ?",
                     VoicePrint::encode(a), v);
    // An empty result means that no conversation gained, lost or changed a person.
    EXPECT_TRUE(store.reidentify().empty());
    EXPECT_TRUE(rows.voiceColumn(v, "person_id").isNull());
}

TEST_F(PeopleTests, APrintChangeMovesAutomaticMatchesAndCountsThem) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const auto bob = store.createPerson("Bob", consent, std::nullopt, entered);
    const auto cAnn = rows.conversation(day), cBob = rows.conversation(day.adding(3600));
    const auto cOther = rows.conversation(day.adding(7200));
    const auto cSame = rows.conversation(day.adding(10800));
    const auto annVoice =
        rows.voice({.conversationID = cAnn, .print = std::vector<float>{1, 0, 0}});
    // It scores 0.6 against Ann's print, under the threshold of 0.7, so linking Ann leaves this
    // voice alone.
    const auto bobVoice =
        rows.voice({.conversationID = cBob, .print = std::vector<float>{0.6f, 0.8f, 0}});
    // It scores 0.8 with Ann's direction and 0.96 with Bob's (0.48 + 0.48). It goes to Ann while
    // she is the only one with a print, and to Bob once he has one, with a lead of 0.16 over the
    // required margin of 0.08.
    const auto moving = rows.voice(
        {.conversationID = cOther, .print = std::vector<float>{0.8f, 0.6f, 0}, .seconds = 40});
    // It scores about 0.99 with Ann and 0.59 with Bob, so Bob's print gives no reason to move it.
    const auto staying = rows.voice(
        {.conversationID = cSame, .print = std::vector<float>{0.99f, 0, 0.14f}, .seconds = 40});
    const auto movingLine = rows.line(cOther, 1, 2);

    // Ann's print makes both automatic matches of hers.
    const auto first = store.assignVoices({annVoice}, ann);
    EXPECT_EQ(first, 3);  // her own conversation and the two that gained her
    EXPECT_EQ(rows.voiceColumn(moving, "person_id"), SQLValue::int_(ann));
    EXPECT_EQ(rows.voiceColumn(moving, "assigned_by"), SQLValue::text("auto"));
    // The expected value is the single-precision cosine widened to double. Computing it in double
    // from the start could differ in the last digits and fail the exact comparison.
    EXPECT_EQ(
        rows.voiceColumn(moving, "similarity"),
        SQLValue::double_(static_cast<double>(VoicePrint::cosine({0.8f, 0.6f, 0}, *printOf(ann)))));
    EXPECT_EQ(rows.speakerOf(movingLine), "Ann");

    // Bob's print is nearer to the first voice: it moves and its conversation counts; the other
    // stays Ann's with the same similarity and is not counted.
    const SQLValue stayingSimilarity = rows.voiceColumn(staying, "similarity");
    EXPECT_EQ(store.assignVoices({bobVoice}, bob), 2);  // Bob's own and the one that moved
    // The voice was already matched to Ann, so an automatic match is not final: it is judged again
    // whenever a print changes, and its line takes the new name.
    EXPECT_EQ(rows.voiceColumn(moving, "person_id"), SQLValue::int_(bob));
    EXPECT_EQ(rows.voiceColumn(moving, "assigned_by"), SQLValue::text("auto"));
    EXPECT_EQ(rows.speakerOf(movingLine), "Bob");
    EXPECT_EQ(rows.voiceColumn(staying, "person_id"), SQLValue::int_(ann));
    EXPECT_EQ(rows.voiceColumn(staying, "similarity"), stayingSimilarity);

    // Unlinking Ann's only voice leaves her without a print: her match is undone and counted.
    const auto unlinked = store.assignVoices({annVoice}, std::nullopt);
    // The two are Ann's own conversation and the one with the automatic match. That match was
    // still hers when her print was rebuilt, yet it gave her no print: only voices linked by the
    // user do.
    EXPECT_EQ(unlinked, 2);
    // Bob still has a print, but at about 0.59 he does not reach the threshold, so the voice goes
    // back to undecided and not over to him.
    EXPECT_TRUE(rows.voiceColumn(staying, "person_id").isNull());
    EXPECT_TRUE(rows.voiceColumn(staying, "assigned_by").isNull());
    EXPECT_TRUE(rows.voiceColumn(staying, "similarity").isNull());
}

TEST_F(PeopleTests, SmallSimilarityMovesAreWithinTolerance) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const auto cAnn = rows.conversation(day), c = rows.conversation(day.adding(3600));
    const auto annVoice = rows.voice({.conversationID = cAnn, .print = std::vector<float>{1, 0}});
    const auto v = rows.voice({.conversationID = c, .print = std::vector<float>{0.9f, 0.3f}});
    store.assignVoices({annVoice}, ann);
    // The similarity the store computed itself is the reference, about 0.949 for this print. The
    // cases below move the stored value away from it.
    const double fresh = *rows.voiceColumn(v, "similarity").doubleValue();

    struct Case {
        double shift;
        bool rewritten;
    };
    // The tolerance lies between the two sizes: a difference of 0.0004 is left alone, while 0.001
    // is corrected, in either direction.
    const Case cases[] = {{0.0004, false}, {-0.0004, false}, {0.001, true}, {-0.001, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.shift);
        // Each case writes its value anew from the reference, so it does not depend on what the
        // case before it left.
        store.db.execute("UPDATE conversation_speakers SET similarity = ? WHERE id = ?",
                         fresh + k.shift, v);
        EXPECT_TRUE(store.reidentify().empty());  // the person stays: nothing is counted
        // Inside the tolerance the shifted value must still be there untouched, which proves that
        // no write took place. Outside it the exact fresh value returns.
        EXPECT_EQ(*rows.voiceColumn(v, "similarity").doubleValue(),
                  k.rewritten ? fresh : fresh + k.shift);
        EXPECT_EQ(rows.voiceColumn(v, "person_id"), SQLValue::int_(ann));
    }

    // An undecided voice without a match is rewritten only when a stale similarity sits on it.
    const auto loose = rows.voice({.conversationID = c,
                                   .print = std::vector<float>{0, 1},
                                   .similarity = 0.5,
                                   .turnStart = 20,
                                   .turnEnd = 30});
    const auto clean = rows.voice(
        {.conversationID = c, .print = std::vector<float>{0, 1}, .turnStart = 30, .turnEnd = 40});
    EXPECT_TRUE(store.reidentify().empty());
    EXPECT_TRUE(rows.voiceColumn(loose, "similarity").isNull());
    EXPECT_TRUE(rows.voiceColumn(clean, "similarity").isNull());
}

TEST_F(PeopleTests, HiddenAndUserDecidedVoicesAreNeverMatchedAgain) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const auto bob = store.createPerson("Bob", consent, std::nullopt, entered);
    const auto c = rows.conversation(day);
    // The voices that share this print would match Ann with a score of 1, so only their hidden
    // flag or the user's decision can keep them from her.
    const std::vector<float> annPrint{1, 0};
    const auto annVoice = rows.voice({.conversationID = c, .print = annPrint});
    const auto hiddenUndecided =
        rows.voice({.conversationID = c, .print = annPrint, .hidden = true});
    // Its print scores 0 against the direction used by the other voices. A pass that judged hidden
    // voices would find no support for the match and undo it.
    const auto hiddenMatched = rows.voice({.conversationID = c,
                                           .print = std::vector<float>{0, 1},
                                           .personID = bob,
                                           .assignedBy = "auto",
                                           .similarity = 0.9,
                                           .hidden = true});
    const auto userUnlinked =
        rows.voice({.conversationID = c, .print = annPrint, .assignedBy = "user"});
    const auto userBob =
        rows.voice({.conversationID = c, .print = annPrint, .personID = bob, .assignedBy = "user"});

    store.assignVoices({annVoice}, ann);
    // Linking already ran the matching once. Running it again on its own checks that a repeated
    // pass respects the same limits.
    store.reidentify();
    EXPECT_TRUE(rows.voiceColumn(hiddenUndecided, "person_id").isNull());
    EXPECT_EQ(rows.voiceColumn(hiddenMatched, "person_id"), SQLValue::int_(bob));
    EXPECT_EQ(rows.voiceColumn(hiddenMatched, "similarity"), SQLValue::double_(0.9));
    EXPECT_TRUE(rows.voiceColumn(userUnlinked, "person_id").isNull());
    EXPECT_EQ(rows.voiceColumn(userBob, "person_id"), SQLValue::int_(bob));
    EXPECT_EQ(rows.voiceColumn(userBob, "assigned_by"), SQLValue::text("user"));
}

TEST_F(PeopleTests, ABrokenStoredPrintIsLeftOut) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const auto c = rows.conversation(day);
    const auto good = rows.voice({.conversationID = c, .print = std::vector<float>{1, 0}});
    const auto broken = rows.voice({.conversationID = c});
    // Three bytes cannot hold a four-byte float, so this print does not decode.
    store.db.execute("UPDATE conversation_speakers SET embedding = x'010203' WHERE id = ?", broken);
    store.assignVoices({good, broken}, ann);
    // Both voices are linked, but only the readable one is counted as a sample and used for the
    // print.
    EXPECT_EQ(personRow(ann).int_("samples"), 1);
    expectPrint(printOf(ann), std::vector<float>{1, 0});
    EXPECT_NO_THROW(store.reidentify());
}

// Prints of an older form (another length, made before the current printer) are never mixed
// with the current form's: the newest stored voice tells which form is current.
TEST_F(PeopleTests, APersonNamedOnAnOlderFormPrintIsSuggestedAgainAfterOneNewNaming) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const auto first = rows.conversation(day);
    const auto named = rows.voice({.conversationID = first, .print = std::vector<float>{1, 0, 0}});
    store.assignVoices({named}, ann);
    // The three-element voice is the newest one stored so far, so its form is the current one and
    // Ann's print agrees with it.
    EXPECT_FALSE(store.people().at(0).printOutdated);

    // Conversations measured by the current printer.
    const auto second = rows.conversation(day.adding(86400));
    const auto third = rows.conversation(day.adding(2 * 86400));
    const auto renamed =
        rows.voice({.conversationID = second, .print = std::vector<float>{0.9f, 0.1f, 0, 0}});
    const auto later =
        rows.voice({.conversationID = third, .print = std::vector<float>{1, 0.05f, 0, 0}});
    // The newest voice now has four elements while Ann's print has three. Nothing about Ann was
    // written; the flag follows from the voices around her.
    EXPECT_TRUE(store.people().at(0).printOutdated);

    store.assignVoices({renamed}, ann);
    // Ann has two linked voices by now, but the three-element one is left out of the rebuild,
    // because prints of different lengths cannot be averaged.
    EXPECT_EQ(personRow(ann).int_("samples"), 1);
    expectPrint(printOf(ann), VoicePrint::mean({{0.9f, 0.1f, 0, 0}}));
    EXPECT_FALSE(store.people().at(0).printOutdated);
    // One new naming is enough: this voice scores about 0.998 against the rebuilt print and is
    // matched without the user's help.
    EXPECT_EQ(rows.voiceColumn(later, "person_id"), SQLValue::int_(ann));
    EXPECT_EQ(rows.voiceColumn(later, "assigned_by"), SQLValue::text("auto"));
    // The older voice stays the user's decision.
    EXPECT_EQ(rows.voiceColumn(named, "person_id"), SQLValue::int_(ann));
}

TEST_F(PeopleTests, VoicesOfAnOlderFormAreSetAsideAndItsPeopleAskedToBeNamedAgain) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const auto bob = store.createPerson("Bob", consent, std::nullopt, entered);
    const auto c = rows.conversation(day);
    const std::vector<float> old{1, 0, 0};
    const auto annOld = rows.voice({.conversationID = c, .print = old});
    store.assignVoices({annOld}, ann);
    // This older match is written directly and comes before the four-element voice below, which is
    // stored last and so makes its own form the current one.
    const auto matchedOld = rows.voice({.conversationID = c,
                                        .print = old,
                                        .personID = ann,
                                        .assignedBy = "auto",
                                        .similarity = 0.95});
    const auto bobNew = rows.voice({.conversationID = c, .print = std::vector<float>{0, 1, 0, 0}});
    // Bob is named on the current form; the stores' matching runs again over all voices.
    store.assignVoices({bobNew}, bob);

    // Ann's older match is neither re-matched nor cleared: no current print can judge it.
    EXPECT_EQ(rows.voiceColumn(matchedOld, "person_id"), SQLValue::int_(ann));
    EXPECT_EQ(rows.voiceColumn(matchedOld, "assigned_by"), SQLValue::text("auto"));
    const auto people = store.people();
    ASSERT_EQ(people.size(), 2u);
    // People are listed by name, so Ann is at 0 and Bob at 1.
    EXPECT_TRUE(people[0].printOutdated);  // Ann
    EXPECT_FALSE(people[1].printOutdated);

    // Rebuilt from the current form only: Ann's older voice gives her no print to mix.
    store.assignVoices({annOld}, ann);
    // The link is made, but no voice of hers has the current length, so her former print is
    // removed. The flag stays true even without a stored print, so she is still shown as needing a
    // new naming.
    EXPECT_TRUE(personRow(ann)["embedding"].isNull());
    EXPECT_TRUE(store.people().at(0).printOutdated);
    EXPECT_EQ(printOf(bob)->size(), 4u);
}

TEST_F(PeopleTests, VoicesOfAnOlderFormAreMeasuredAgainWhereTheirAudioIsKept) {
    const auto ann = store.createPerson("Ann", consent, std::nullopt, entered);
    const std::vector<float> old{1, 0, 0};
    const auto kept = rows.conversation(day);
    // The flag says whether the recording's audio is still kept. The conversations that follow
    // vary this and the number of recordings, and only this first one can be measured again.
    rows.recording(kept, true);
    const auto annOld = rows.voice({.conversationID = kept, .print = old, .turnStart = 2, .turnEnd = 9});
    const auto otherOld =
        rows.voice({.conversationID = kept, .print = old, .turnStart = 10, .turnEnd = 20});
    const auto gone = rows.conversation(day.adding(3600));
    rows.recording(gone, false);
    rows.voice({.conversationID = gone, .print = old});
    const auto joined = rows.conversation(day.adding(7200));
    rows.recording(joined, true);
    rows.recording(joined, true, 600);  // two recordings: whose time would the turns be?
    rows.voice({.conversationID = joined, .print = old});
    store.assignVoices({annOld}, ann);
    const auto now = rows.conversation(day.adding(86400));
    // This last voice has four elements and sets the current form. The older voices stored before
    // it thereby become candidates for a new measurement.
    rows.voice({.conversationID = now, .print = std::vector<float>{0, 0, 0, 1}});

    // The argument is the length of the current form, and voices of another length are returned
    // grouped by conversation. The missing audio rules out the second conversation and the two
    // recordings rule out the third, which leaves one entry holding both of its voices.
    const auto voices = store.voicesOfOtherForm(4);
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].conversationID, kept);
    EXPECT_EQ(voices[0].audioPath, "2026/01/01/a.m4a");
    ASSERT_EQ(voices[0].voiceIDs.size(), 2u);
    // The ids are stored under speaker labels the test does not choose, so it looks for the label
    // that leads to Ann's voice. If that is not the first of the two entries, it has to be the
    // second.
    const auto& annLabel = voices[0].voiceIDs.begin()->second == annOld
                               ? voices[0].voiceIDs.begin()->first
                               : std::next(voices[0].voiceIDs.begin())->first;
    // Turns are found under the same label as the id, so a measurement can cut the right stretch
    // of audio, here 2 to 9, and give the result back for the right voice.
    EXPECT_EQ(voices[0].turns.at(annLabel), (std::vector<TimeRange>{{2, 9}}));
    EXPECT_TRUE(store.people().at(0).printOutdated);

    // Measured again: Ann's print is rebuilt in the current form, and her other voice found.
    store.replaceVoicePrints({{annOld, {2, 0, 0, 0}}, {otherOld, {1, 0.1f, 0, 0}}});
    // The new measurement {2, 0, 0, 0} is scaled to unit length on its way into the person's
    // print. Replacing the voice prints is enough to rebuild it; no further link by the user is
    // needed.
    expectPrint(printOf(ann), std::vector<float>{1, 0, 0, 0});
    EXPECT_FALSE(store.people().at(0).printOutdated);
    // The second voice was never linked to Ann. Its new print scores about 0.995 against hers, so
    // the matching that follows the replacement assigns it.
    EXPECT_EQ(rows.voiceColumn(otherOld, "person_id"), SQLValue::int_(ann));
    EXPECT_EQ(rows.voiceColumn(otherOld, "assigned_by"), SQLValue::text("auto"));
    // The voice whose audio is gone stays set aside, as does the one of two recordings.
    EXPECT_TRUE(store.voicesOfOtherForm(4).empty());
}
