/*
 * Lets tests run the model's local recording on fake capture devices and a fake permission. The
 * constructor replaces the base fixture's makeRecording, which returns no recording, with one that
 * builds a LocalRecording from the members here. Set members that a start depends on before the
 * model or the click that begins recording. Once a recording exists, speakSilence feeds it through
 * the same shared microphone state.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereAppTests/Local/LocalFakes.hpp"
#include "QuillmereAppTests/Settings/SettingsFixtures.hpp"
#include "QuillmereCaptureTests/CaptureFakes.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// A model whose local recording runs on fake capture devices.
struct RecordingFixture : SettingsFixture {
    ScopedEnv noInput{"QUILLMERE_RECORDER_INPUT", nullptr};
    ScopedEnv noSystemInput{"QUILLMERE_RECORDER_SYSTEM_INPUT", nullptr};
    std::shared_ptr<FakeMicState> mic = std::make_shared<FakeMicState>();
    std::shared_ptr<FakeTapState> tap = std::make_shared<FakeTapState>();
    std::shared_ptr<FakeMicPermission> permission = std::make_shared<FakeMicPermission>();
    FakeFiles files;
    bool acceptConsent = true;

    RecordingFixture() {
        environment.makeRecording = [this](std::shared_ptr<Store> store,
                                           std::function<void()> onChunk) {
            LocalRecording::Environment e;
            e.main = main;
            e.permission = permission;
            // Reads acceptConsent when consent is asked, so a test may change it after the model
            // is made.
            e.askConsent = [this](const LocalRecording::ConsentAlert&) { return acceptConsent; };
            e.computerName = [] { return std::string("会議室のデスクトップ"); };
            e.devices.makeMic = fakeMics(mic);
            e.devices.tap = std::make_unique<FakeTap>(tap);
            e.devices.makeFile = files.factory();
            return std::make_shared<LocalRecording>(std::move(store), std::move(onChunk),
                                                    std::move(e));
        };
    }

    void speakSilence(double seconds) {
        double clock = 1'797'210'000;
        // Each buffer is 1600 samples at 16000 Hz, or 0.1 s, matching the clock step. Adding 0.5
        // rounds the count: 11 seconds gives 110 buffers.
        for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
            mic->speak(AudioBuffer::mono(std::vector<float>(1600, 0.0f), 16000), Date(clock));
            clock += 0.1;
        }
        // Waits on the recorder's queue first, so that drain() comes after the spoken buffers have
        // been handled.
        model->recording()->recorder()->queue().sync([] {});
        drain();
    }
};

}  // namespace quillmere::testing
