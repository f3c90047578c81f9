/*
 * Checks how failures of FFmpeg and the sound server become Japanese text for the user, while
 * FFmpeg's technical detail is kept for the log. Error codes go through FFmpegError::describe or
 * CaptureError::soundServerText, and the finished errors through errorText::of, which writes the
 * log line, or DiskProblem::of, which picks out disk conditions. Some tests make errors straight
 * from codes, others by opening files in a temporary folder. Apart from exact texts, the shared
 * rule is that no Latin letter reaches the user.
 */
#include "QuillmereCapture/Audio/FFmpegError.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pulse/def.h>

extern "C" {
#include <libavutil/error.h>
}

#include "QuillmereCapture/Audio/CaptureError.hpp"
#include "QuillmereCapture/Files/AudioFileReader.hpp"
#include "QuillmereCore/SQL/DiskProblem.hpp"
#include "QuillmereCore/System/ErrorText.hpp"
#include "Support/LogLines.hpp"
#include "Support/TempDir.hpp"

namespace quillmere {
namespace {

// Works byte by byte, which is enough for UTF-8: every byte of a Japanese character lies outside
// the ASCII range and cannot be mistaken for a letter. Digits and punctuation are allowed, and
// full-width letters are not detected.
bool hasLatinLetter(const std::string& text) {
    for (const char c : text)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return true;
    return false;
}

// Several codes may share one text, such as EACCES and EPERM. AVERROR_BUG and EINVAL get the
// general sentence, because they tell the user nothing about the file. describe(), what() and
// description() must agree for each code.
TEST(FFmpegErrorTests, EveryFailureOfTheAudioLibrariesIsSaidInJapanese) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {AVERROR(ENOENT), "ファイルが見つかりません"},
        {AVERROR(EACCES), "ファイルを読む権限がありません"},
        {AVERROR(EPERM), "ファイルを読む権限がありません"},
        {AVERROR(EISDIR), "ファイルではなくフォルダです"},
        {AVERROR(ENOSPC), "ディスクがいっぱいです"},
        {AVERROR(ENOMEM), "メモリが足りません"},
        {AVERROR(EIO), "ファイルを読み書きできません（ディスクの不具合かもしれません）"},
        {AVERROR(EROFS), "書き込めない場所です（読み取り専用です）"},
        {AVERROR_INVALIDDATA, "壊れているか、音声のファイルではありません"},
        {AVERROR_EOF, "ファイルが途中で終わっています"},
        {AVERROR_DEMUXER_NOT_FOUND, "この音声の形式には対応していません"},
        {AVERROR_DECODER_NOT_FOUND, "この音声の形式には対応していません"},
        {AVERROR_PATCHWELCOME, "この音声の形式には対応していません"},
        {AVERROR_STREAM_NOT_FOUND, "ファイルに音声が入っていません"},
        {AVERROR_MUXER_NOT_FOUND, "この形式では書き出せません"},
        {AVERROR_ENCODER_NOT_FOUND, "この形式では書き出せません"},
        {AVERROR_PROTOCOL_NOT_FOUND, "この場所のファイルは開けません"},
        {AVERROR_BUG, "音声ファイルを扱えませんでした"},
        {AVERROR(EINVAL), "音声ファイルを扱えませんでした"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(FFmpegError::describe(c.code), c.text);
        const FFmpegError error("avformat_open_input", c.code);
        EXPECT_STREQ(error.what(), c.text);
        EXPECT_EQ(error.description(), c.text);
        EXPECT_EQ(error.code(), c.code);
        // The library's own line, with the step and its number, stays for the log.
        EXPECT_NE(error.detail().find("avformat_open_input: "), std::string::npos);
        // The number is the negative FFmpeg code: on Linux ENOENT is 2, so the detail contains
        // "(-2)".
        EXPECT_NE(error.detail().find("(" + std::to_string(c.code) + ")"), std::string::npos);
    }
    // Whatever the library reports (every errno and its own tags), the user reads Japanese.
    std::vector<int> codes;
    // Linux errno values end at 133. Gaps in the numbering are included on purpose of the check: a
    // code without its own text must still get a sentence.
    for (int e = 1; e < 134; ++e)
        codes.push_back(AVERROR(e));
    for (int code : {AVERROR_BSF_NOT_FOUND, AVERROR_BUFFER_TOO_SMALL, AVERROR_EXIT,
                     AVERROR_EXTERNAL, AVERROR_FILTER_NOT_FOUND, AVERROR_OPTION_NOT_FOUND,
                     AVERROR_UNKNOWN, AVERROR_EXPERIMENTAL, AVERROR_INPUT_CHANGED,
                     AVERROR_OUTPUT_CHANGED, AVERROR_HTTP_NOT_FOUND, AVERROR_HTTP_SERVER_ERROR})
        codes.push_back(code);
    for (const int code : codes) {
        const std::string text = FFmpegError::describe(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_FALSE(hasLatinLetter(text)) << code << ": " << text;
    }
}

// A used-up quota counts as a full disk. Only a read-only file system counts as not writable; a
// missing permission does not, although both stop a write.
TEST(FFmpegErrorTests, AFullOrReadOnlyDiskIsStillToldApartFromAFileThatCannotBeRead) {
    struct Case {
        int code;
        // Empty when the error says nothing about the disk.
        std::optional<DiskProblem::Kind> kind;
    };
    const Case cases[] = {
        {AVERROR(ENOSPC), DiskProblem::Kind::full},
        {AVERROR(EDQUOT), DiskProblem::Kind::full},
        {AVERROR(EROFS), DiskProblem::Kind::notWritable},
        // A source that may not be read is no condition of the library's folder.
        {AVERROR(EACCES), std::nullopt},
        {AVERROR(ENOENT), std::nullopt},
        {AVERROR_INVALIDDATA, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto problem = DiskProblem::of(FFmpegError("avio_open", c.code), "/library");
        // Reduces the problem to its kind, so that having no problem at all can be compared with
        // an empty expectation.
        EXPECT_EQ(problem ? std::optional(problem->kind) : std::nullopt, c.kind);
    }
}

TEST(FFmpegErrorTests, OpeningAFileThatIsNoAudioSaysSoInOurWords) {
    testing::TempDir dir;
    struct Case {
        std::string name;
        std::string contents;  // empty: the file is not made
        // Null where the exact sentence is left open; the checks for Latin letters and function
        // names still apply.
        const char* text;
    };
    const std::vector<Case> cases{
        {"noise.wav", "this is not a sound file at all, only words", nullptr},
        {"gone.wav", "", "ファイルが見つかりません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        // Skipping the write leaves the path without a file, which is what the gone.wav case
        // needs.
        if (!c.contents.empty())
            std::ofstream(path) << c.contents;
        try {
            AudioFileReader::open(path);
            ADD_FAILURE() << "opened";
        } catch (const FFmpegError& error) {
            const std::string text = error.what();
            if (c.text) {
                EXPECT_EQ(text, c.text);
            }
            EXPECT_FALSE(hasLatinLetter(text)) << text;
            EXPECT_EQ(text.find("avformat"), std::string::npos);
            EXPECT_NE(error.detail().find("avformat_open_input"), std::string::npos);
        }
    }
}

TEST(FFmpegErrorTests, TheTechnicalLineGoesToTheLogWhereTheUserIsToldInOurWords) {
    testing::TempDir dir;
    std::ofstream(dir / "noise.m4a") << "this is not a sound file at all, only words";
    // Keeps the exception so that it can sit in the table beside errors made by hand. If opening
    // succeeds the result is null, and the assertion in the loop reports it.
    const auto failureOpening = [](const std::filesystem::path& path) -> std::exception_ptr {
        try {
            AudioFileReader::open(path);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    };
    struct Case {
        const char* name;
        std::exception_ptr error;
        // True exactly for the FFmpegError cases. The sound server error already carries its
        // number in the text shown to the user, so nothing is expected in the log.
        bool logged;  // the library's line, with its step and number
    };
    const Case cases[] = {
        {"not audio", failureOpening(dir / "noise.m4a"), true},
        {"no such file", failureOpening(dir / "gone.wav"), true},
        {"a library step", std::make_exception_ptr(FFmpegError("avcodec_open2", AVERROR_BUG)),
         true},
        {"the sound server",
         std::make_exception_ptr(CaptureError::coreAudio(
             CaptureError::soundServerText(PA_ERR_CONNECTIONREFUSED), PA_ERR_CONNECTIONREFUSED)),
         false},
        {"anything else", std::make_exception_ptr(std::runtime_error("録音を始められません")),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rethrowing a null exception_ptr is undefined behaviour, so the test has to stop here.
        ASSERT_TRUE(c.error);
        // Has to exist before errorText::of runs below, since the test expects to find here the
        // single line that call writes.
        const testing::LogLines log;
        std::string text;
        std::string technical;
        std::string number;
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            text = errorText::of(error);
            // Only library errors have a detail and a code to compare; for the others both strings
            // stay empty.
            if (const auto* library = dynamic_cast<const FFmpegError*>(&error)) {
                technical = library->detail();
                number = "(" + std::to_string(library->code()) + ")";
            }
        }
        EXPECT_FALSE(text.empty());
        // The checks further down make no sense for these cases: their technical text is empty,
        // and an empty string is found at position 0 of every text.
        if (!c.logged) {
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        // Shown: our words only. Kept: the line a problem report needs.
        EXPECT_FALSE(hasLatinLetter(text)) << text;
        EXPECT_EQ(text.find(technical), std::string::npos);
        EXPECT_EQ(log.lines(), std::vector<std::string>{technical});
        EXPECT_NE(technical.find(number), std::string::npos) << technical;
        EXPECT_EQ(text.find(number), std::string::npos) << text;
    }
}

// soundServerText gives the bare sentence and coreAudio adds the code. PA_ERR_ACCESS is 1, so its
// description ends in （1）.
TEST(CaptureErrorTests, EveryFailureOfTheSoundServerIsSaidInJapanese) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {PA_ERR_CONNECTIONREFUSED, "サウンドサーバーにつながりません"},
        {PA_ERR_INVALIDSERVER, "サウンドサーバーにつながりません"},
        {PA_ERR_ACCESS, "サウンドサーバーに使うことを断られました"},
        {PA_ERR_NOENTITY, "入力装置が見つかりません"},
        {PA_ERR_BUSY, "入力装置がほかのプログラムで使われています"},
        {PA_ERR_TIMEOUT, "サウンドサーバーが時間内に答えませんでした"},
        {PA_ERR_NOTSUPPORTED, "サウンドサーバーがこの録音に対応していません"},
        {PA_ERR_IO, "入力装置から読めません"},
        {PA_ERR_INTERNAL, "サウンドサーバーでエラーが起きました"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(CaptureError::soundServerText(c.code), c.text);
        const auto error = CaptureError::coreAudio(CaptureError::soundServerText(c.code), c.code);
        EXPECT_EQ(error.description(), std::string(c.text) + "（" + std::to_string(c.code) + "）");
    }
    // Both ends of the loop lie outside the real errors: 0 is PulseAudio's success code and
    // PA_ERR_MAX is the first invalid one. They must still get a Japanese sentence.
    for (int code = 0; code <= PA_ERR_MAX; ++code) {
        const std::string text = CaptureError::soundServerText(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_FALSE(hasLatinLetter(text)) << code << ": " << text;
    }
    EXPECT_EQ(CaptureError::noMicrophone().description(), "マイクが見つかりません");
}

}  // namespace
}  // namespace quillmere
