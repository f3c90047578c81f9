#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../Engines/EngineFakes.hpp"
#include "../Fakes/ScriptedLanguageModel.hpp"
#include "QuillmereCore/Store/Store.hpp"
#include "QuillmerePipeline/Pipeline/Pipeline.hpp"
#include "Support/TestLibrary.hpp"

namespace quillmere::testing {

/// A pipeline over a fresh library with scripted engines, a clock the test moves, a sleeper that
/// only counts, and the skipped-step lines collected instead of written.
class PipelineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests transcribe in the default locale, ja-JP, which the system speech engine
        // hears only with its language data: this machine has it. Tests of a fresh machine
        // clear it.
        apple->languageData = true;
        model->setAvailability(
            LanguageModel::Availability::unavailable(LanguageModel::UnavailableReason::notEnabled));
        pipeline = makePipeline();
    }

    std::unique_ptr<Pipeline>
    makePipeline(std::shared_ptr<WhisperTranscribing> whisperEngine = {},
                 std::shared_ptr<SystemSpeechTranscribing> systemSpeechEngine = {}) {
        Pipeline::Services services;
        services.transcriber = systemSpeechEngine ? systemSpeechEngine : apple;
        services.detector = detector;
        services.whisper = whisperEngine ? whisperEngine : whisper;
        services.diarizer = diarizer;
        services.languageModel = model;
        services.clock = [this] {
            const Date read(clockSeconds.load());
            if (afterClockRead)
                afterClockRead();
            return read;
        };
        services.sleep = [this](double seconds) {
            {
                std::lock_guard lock(mutex);
                ++sleeps;
                lastSleep = seconds;
            }
            // A real pause, far shorter than asked, so that polling loops stay cheap.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        services.skipLine = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            skipLines.push_back(line);
        };
        services.removeFile = [this](const std::filesystem::path& file) {
            {
                std::lock_guard lock(mutex);
                if (undeletable.contains(file.filename().string()))
                    return std::make_error_code(std::errc::permission_denied);
            }
            std::error_code ec;
            std::filesystem::remove(file, ec);
            return ec;
        };
        return std::make_unique<Pipeline>(library.shared(), services);
    }

    Store& store() { return library.store(); }
    std::filesystem::path audio(const std::string& path) const {
        return library.paths().audio() / path;
    }

    /// Writes a placeholder file at a stored audio path (the scripted engines never read it).
    void writeAudio(const std::string& path, const std::string& bytes = "audio") {
        std::filesystem::create_directories(audio(path).parent_path());
        std::ofstream(audio(path), std::ios::binary) << bytes;
    }

    /// A recording with its file, changed by `tweak` before it is inserted.
    Store::InsertedRecording
    addRecording(const std::function<void(Store::NewRecording&)>& tweak = {}) {
        auto r = library.newRecording();
        if (tweak)
            tweak(r);
        if (!r.audioPath.empty())
            writeAudio(r.audioPath);
        return library.addRecording(r);
    }

    Recording recording(std::int64_t id) { return *store().recording(id); }

    /// Lines of one engine's transcript, as the scripted engines return them.
    static std::vector<SegmentDraft> speech(const std::string& text = "こんにちは") {
        return {{0, 2, text}, {2, 4, text + "、元気です"}};
    }

    /// Makes every write of this kind fail inside the database, as a full disk would.
    void failWrites(const std::string& name, const std::string& when) {
        library.db().execute("CREATE TRIGGER " + name + " " + when +
                             " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    }

    void changeSettings(const std::function<void(AppSettings&)>& change) {
        auto settings = store().loadSettings();
        change(settings);
        store().saveSettings(settings);
    }

    /// Runs one loop to its end and returns the events it yielded, as text.
    std::vector<std::string> run() {
        pipeline->runUntilIdle();
        return trace();
    }
    /// The events of a loop started elsewhere (a kick), up to its `idle`.
    std::vector<PipelineEvent> waitForIdle() {
        std::vector<PipelineEvent> events;
        while (auto e = pipeline->events()->next(std::chrono::seconds(20))) {
            events.push_back(*e);
            if (e->kind == PipelineEvent::Kind::idle)
                break;
        }
        return events;
    }
    std::vector<std::string> trace() {
        std::vector<std::string> texts;
        for (const auto& event : pipeline->events()->drain())
            texts.push_back(event.debugText());
        return texts;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return skipLines;
    }

    TestLibrary library;
    std::shared_ptr<FakeSystemSpeechTranscriber> apple =
        std::make_shared<FakeSystemSpeechTranscriber>();
    std::shared_ptr<FakeSpeechDetector> detector = std::make_shared<FakeSpeechDetector>();
    std::shared_ptr<FakeWhisperTranscriber> whisper = std::make_shared<FakeWhisperTranscriber>();
    std::shared_ptr<FakeSpeakerDiarizer> diarizer = std::make_shared<FakeSpeakerDiarizer>();
    std::shared_ptr<ScriptedLanguageModel> model = std::make_shared<ScriptedLanguageModel>();
    std::atomic<double> clockSeconds{TestLibrary::fixedNow.secondsSince1970};
    /// Called on the pipeline's thread after each reading of the clock (set before it runs).
    std::function<void()> afterClockRead;
    std::mutex mutex;
    int sleeps = 0;
    double lastSleep = 0;
    std::vector<std::string> skipLines;
    /// File names whose removal fails.
    std::set<std::string> undeletable;
    std::unique_ptr<Pipeline> pipeline;
};

}  // namespace quillmere::testing
