#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::testing {

/// Whether espeak-ng and sox can be run (both come with the test packages).
bool speechToolsAvailable();

/// Speaks `text` with espeak-ng's `voice` ("en", "en+m3", "ja", …; Japanese written in kana) at
/// `wordsPerMinute` and writes it as a 16-bit mono WAV file at `rate`. Throws std::runtime_error
/// when a tool fails.
void speak(const std::string& text, const std::filesystem::path& wav,
           const std::string& voice = "en", int rate = 16000, int wordsPerMinute = 160);

/// Runs a program with its arguments (no shell) and waits; returns its exit status, or -1 when it
/// could not be started. Standard output and error go to /dev/null.
int runQuietly(const std::vector<std::string>& arguments);

/// The one real human recording the tests use: the whisper.cpp package's "jfk.mp3" (11 s, one
/// man: "And so, my fellow Americans, ask not what your country can do for you, ask what you can
/// do for your country."), kept by scripts/setup beside the built library.
std::filesystem::path realSpeechRecording();
/// Its 22 words in order, lower case, without punctuation.
const std::vector<std::string>& realSpeechWords();
/// whisper.cpp's own command-line program, built from the same package.
std::filesystem::path whisperCommandLine();

/// 16 kHz sound through a low-pass filter at 3.4 kHz (a windowed sinc of 101 taps), as a
/// telephone, a headset or an 8 kHz file passes it.
std::vector<float> telephoneBand(const std::vector<float>& samples);

}  // namespace quillmere::testing
