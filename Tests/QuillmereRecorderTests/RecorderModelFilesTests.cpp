/*
 * Hands chosen files to the model's sendFiles() and, after pumping the main queue, checks what it
 * leaves behind: the job list, the notice that sums up the batch, the outbox of the sender and the
 * stored device name. A file's extension decides whether it becomes a job, and its content decides
 * whether that job is queued or fails.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"
#include "Support/AudioFixtures.hpp"
#include "Support/Checked.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Kind = RecorderModel::FileJob::Kind;

// Each test gets a fresh harness and makes its own input files. The content does not depend on the
// name, so a test can pair an extension with bytes that do not match it.
class RecorderModelFiles : public ::testing::Test {
protected:
    testing::RecorderModelHarness harness;
    // Initialised from harness.home, so it must stay declared after the harness.
    fs::path inbox = harness.home / "chosen";

    // Writes half a second of mono tone at 16 kHz as WAV, whatever extension the name has.
    fs::path wav(const std::string& name) {
        fs::create_directories(inbox);
        testing::writeWav(inbox / name, testing::tone(0.5, 16000), 16000, 1);
        return inbox / name;
    }
    fs::path junk(const std::string& name) {
        fs::create_directories(inbox);
        std::ofstream(inbox / name) << "not audio";
        return inbox / name;
    }
};

TEST_F(RecorderModelFiles, BatchQueuesEachFileCountsFailuresAndAsksForACycleAfterEach) {
    auto model = harness.make();
    const std::vector<fs::path> chosen{wav("a.wav"), junk("b.ogg"), wav("c.wav")};
    // Taken after make(), so cycles asked for during start-up are not credited to the batch.
    const auto cyclesBefore = harness.cycles.size();
    model->setFileDevice("  ICレコーダー ");
    model->sendFiles(chosen);
    harness.main->pump();

    const auto& jobs = model->fileJobs();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].name, "c.wav");  // the batch's last file first
    EXPECT_EQ(jobs[0].state, Kind::queued);
    EXPECT_EQ(jobs[1].name, "b.ogg");
    EXPECT_EQ(jobs[1].state, Kind::failed);
    EXPECT_EQ(jobs[1].error, "音声として読めません: b.ogg");
    EXPECT_EQ(jobs[2].state, Kind::queued);
    EXPECT_EQ(model->notice(), "2件を送り待ちに入れました。1件は入れられませんでした");
    EXPECT_GE(harness.cycles.size(), cyclesBefore + 1);

    const auto items = model->sender()->outbox->items();
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items)
        EXPECT_EQ(item.meta.device, "ICレコーダー");  // trimmed when sent
    // The setting keeps the text as typed, spaces included; the trimmed form exists only in the
    // sent items.
    EXPECT_EQ(harness.stored(*model, RecorderModel::fileDeviceKey), "  ICレコーダー ");
}

TEST_F(RecorderModelFiles, NothingToSendSetsTheNoticeAndMakesNoJob) {
    auto model = harness.make();
    // A .txt is passed over before a job is made, unlike b.ogg in the batch above, which has an
    // audio extension and so gets a job that fails.
    model->sendFiles({junk("notes.txt")});
    harness.main->pump();
    EXPECT_TRUE(model->fileJobs().empty());
    EXPECT_EQ(model->notice(), "音声ファイルが見つかりません（m4a・mp3・wav・flac・Ogg など）");
}

TEST_F(RecorderModelFiles, SixtyFilesKeepTheLastFiftyNewestFirstAndCountAll) {
    auto model = harness.make();
    std::vector<fs::path> chosen;
    for (int i = 0; i < 60; ++i)
        chosen.push_back(wav("f" + std::to_string(i) + ".mp3"));  // WAV bytes: sent as they are
    model->sendFiles(chosen);
    harness.main->pump();
    // 60 files minus the 50 kept drops f0 to f9, so the oldest job left is f10. The notice still
    // counts all 60.
    ASSERT_EQ(model->fileJobs().size(), 50u);
    EXPECT_EQ(quillmere::testing::item(model->fileJobs(), 0).name, "f59.mp3");
    EXPECT_EQ(quillmere::testing::lastItem(model->fileJobs()).name, "f10.mp3");
    EXPECT_EQ(model->notice(), "60件を送り待ちに入れました");
}

TEST_F(RecorderModelFiles, AnEmptyM4AAndTextUnderAnMP3NameAreToldAsNotAudioAndNotQueued) {
    auto model = harness.make();
    fs::create_directories(inbox);
    // Opening and closing the stream leaves a file of zero bytes.
    std::ofstream(inbox / "empty.m4a").close();
    model->sendFiles({inbox / "empty.m4a", junk("notes.mp3")});
    harness.main->pump();
    const auto& jobs = model->fileJobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].state, Kind::failed);
    EXPECT_EQ(jobs[0].error, "音声として読めません: notes.mp3");
    EXPECT_EQ(jobs[1].state, Kind::failed);
    EXPECT_EQ(jobs[1].error, "音声として読めません: empty.m4a");
    EXPECT_EQ(model->notice(), "2件は送り待ちに入れられませんでした");
    EXPECT_TRUE(model->sender()->outbox->items().empty());
}

TEST_F(RecorderModelFiles, EmptyDeviceNameDeletesTheSetting) {
    auto model = harness.make();
    model->setFileDevice("録音機");
    EXPECT_EQ(harness.stored(*model, RecorderModel::fileDeviceKey), "録音機");
    model->setFileDevice("");
    EXPECT_EQ(model->fileDevice(), "");
    // An empty name removes the row instead of storing empty text, so a missing setting and a
    // cleared one look the same.
    EXPECT_FALSE(harness.stored(*model, RecorderModel::fileDeviceKey));
}

TEST_F(RecorderModelFiles, WithoutASenderNothingHappens) {
    harness.senderError = "開けません";
    auto model = harness.make();
    model->sendFiles({wav("a.wav")});
    harness.main->pump();
    EXPECT_TRUE(model->fileJobs().empty());
    // The device name still changes in memory although there is no sender to send with.
    model->setFileDevice("x");
    EXPECT_EQ(model->fileDevice(), "x");
}

}  // namespace
}  // namespace quillmere
