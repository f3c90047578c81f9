/*
 * Turns in-memory conversation descriptions into library rows and, on request, a generated audio
 * file, then uses that to build a four-entry sample library. The audio is written first because
 * the conversation row carries its path, and the lines go in last because they need the id that
 * the row insert returns.
 */
#include "Support/BrowserFixtures.hpp"

#include <atomic>
#include <filesystem>

#include "Support/AudioFixtures.hpp"
#include "Support/LibraryRows.hpp"

namespace quillmere::testing {

// The counter is shared by the whole process, so two fixtures with audio get different file names
// even when they go to different stores.
std::int64_t addFixtureConversation(Store& store, const FixtureConversation& conversation) {
    static std::atomic<int> counter{0};
    ConversationRow row;
    row.startedAt = conversation.startedAt;
    row.duration = conversation.duration;
    row.source = conversation.source;
    row.title = conversation.title;
    row.summary = conversation.summary;
    row.minutes = conversation.minutes;
    row.kind = conversation.kind;
    if (conversation.withAudio) {
        // The row keeps this path relative to the audio folder, for example
        // "fixtures/browser-1.wav" for the first one, while the file itself is written below
        // store.paths.audio().
        const std::string relative = "fixtures/browser-" + std::to_string(++counter) + ".wav";
        const auto file = store.paths.audio() / relative;
        std::filesystem::create_directories(file.parent_path());
        writeWav(file, tone(conversation.duration, 16000), 16000, 1);
        row.audioPath = relative;
    }
    const auto id = addConversation(store, row);
    for (const auto& line : conversation.lines)
        addLine(store, id, line.engine, line.start, line.end, line.text, line.speaker);
    return id;
}

std::vector<std::int64_t> seedBrowserLibrary(Store& store, Date now) {
    constexpr double day = 86'400;
    FixtureConversation today;
    today.startedAt = now.adding(-3600);
    today.duration = 20;
    today.title = "週次の打ち合わせ";
    today.summary = "新しい予定表と **締め切り** について話した。";
    today.minutes = "# 週次の打ち合わせ\n### 予定表\n- 予定表を共有する（0:05）\n"
                    "- 締め切りは金曜日（0:12）\n0:15〜 次回の確認";
    today.withAudio = true;
    // The starts at 5 and 12 seconds match the stamps 0:05 and 0:12 in the minutes above, and the
    // last end, 18, stays inside the 20-second duration. Change them together.
    today.lines = {{0, 4, "おはようございます、始めましょう", "話者1"},
                   {5, 11, "予定表を共有します", "話者2"},
                   {12, 18, "締め切りは金曜日です", "話者1"}};

    FixtureConversation earlier;
    earlier.startedAt = now.adding(-2 * day);
    earlier.duration = 60;
    earlier.title = "買い物の相談";
    earlier.lines = {{0, 5, "牛乳と卵を買います"}, {6, 10, "予定表には書いておきます"}};

    FixtureConversation meeting;
    meeting.startedAt = now.adding(-10 * day);
    meeting.duration = 600;
    meeting.kind = ConversationKind::meeting;
    meeting.title = "予算の会議";
    meeting.summary = "来期の予算を決めた。";
    meeting.lines = {{0, 8, "予算の案を説明します"}};

    FixtureConversation study;
    study.startedAt = now.adding(-40 * day);
    study.source = "書斎の Mac";
    study.kind = ConversationKind::voicememo;
    study.lines = {{0, 3, "覚え書き"}};

    // A braced list is evaluated left to right, so the rows are inserted in this order and the ids
    // come back in it too.
    return {addFixtureConversation(store, today), addFixtureConversation(store, earlier),
            addFixtureConversation(store, meeting), addFixtureConversation(store, study)};
}

}  // namespace quillmere::testing
