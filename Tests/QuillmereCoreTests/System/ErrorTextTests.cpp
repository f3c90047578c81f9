/*
 * Throws one error of each kind and checks both results of errorText::of: the text shown to the
 * user and the lines that reach the log. Errors with a known number are put into words by that
 * number, with the path added when there is one. A DetailedError shows its own message and has its
 * detail logged, and English from the standard library is replaced by a general sentence.
 */
#include "QuillmereCore/System/ErrorText.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/System/DetailedError.hpp"
#include "QuillmereCore/System/RegularFile.hpp"
#include "Support/LogLines.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

std::error_code generic(int value) { return {value, std::generic_category()}; }

/// An error of a library underneath, said in our words, with the library's own line kept.
class LibraryFailure : public std::runtime_error, public DetailedError {
public:
    LibraryFailure(const std::string& words, std::string detail)
        : std::runtime_error(words), detail_(std::move(detail)) {}
    // The reference points into the exception object, so it is valid only while the error is being
    // handled.
    const std::string& detail() const override { return detail_; }

private:
    std::string detail_;
};

/// The same, carrying a number of its own the way the audio library's errors do.
class NumberedLibraryFailure : public std::system_error, public DetailedError {
public:
    NumberedLibraryFailure(const std::string& words, std::string detail)
        : std::system_error(-1094995529, std::generic_category()), words_(words),
          detail_(std::move(detail)) {}
    // The base class would answer with the category's message for the number; this override gives
    // the chosen words alone.
    const char* what() const noexcept override { return words_.c_str(); }
    const std::string& detail() const override { return detail_; }

private:
    std::string words_;
    std::string detail_;
};

TEST(ErrorTextTests, EveryKindOfErrorIsSaidInTheUsersWordsAndTheTechnicalLineIsLogged) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string shown;
        // The whole log is compared with this list, so an empty one means that nothing may be
        // logged.
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases{
        {"a chunk path the library refused",
         [] {
             // The English text given here must not appear in the result; the number supplies the
             // words and the path follows them.
             throw fs::filesystem_error("invalid chunk path", fs::path("chunks/2026/05/01/a.m4a"),
                                        generic(EINVAL));
         },
         "値が正しくありません: chunks/2026/05/01/a.m4a",
         {}},
        {"a move onto a full disk",
         [] {
             // The error carries two paths, and only the first, the file being moved, is expected
             // in the text.
             throw fs::filesystem_error("cannot move file", fs::path("/data/tmp/a.m4a"),
                                        fs::path("/data/audio/a.m4a"), generic(ENOSPC));
         },
         "ディスクがいっぱいです: /data/tmp/a.m4a",
         {}},
        {"a file error without a path",
         [] { throw fs::filesystem_error("cannot read", generic(EACCES)); },
         "このファイルかフォルダを使う権限がありません",
         {}},
        {"not a regular file",
         [] {
             // Expected to read just like a filesystem_error with the same number: the words for
             // EINVAL, then the path.
             throw RegularFile::NotRegular("not a regular file", fs::path("/data/in.fifo"),
                                           generic(EINVAL));
         },
         "値が正しくありません: /data/in.fifo",
         {}},
        {"a system error of the generic category",
         [] { throw std::system_error(generic(ENOENT), "open"); },
         "ファイルかフォルダがありません",
         {}},
        {"a system error of the system category",
         [] { throw std::system_error(std::error_code(EROFS, std::system_category()), "write"); },
         "読み取り専用の場所なので書き込めません",
         {}},
        {"a number without words of its own",
         [] { throw std::system_error(generic(EDOM), "pow"); },
         "システムのエラーで失敗しました（番号 " + std::to_string(EDOM) + "）",
         {}},
        {"another category's number",
         [] { throw std::system_error(std::make_error_code(std::io_errc::stream)); },
         "システムのエラーで失敗しました（番号 " +
             std::to_string(static_cast<int>(std::io_errc::stream)) + "）",
         {}},
        {"a library's failure in our words",
         [] {
             throw LibraryFailure("音声ファイルを扱えませんでした",
                                  "avcodec_open2: Bug (-558323010)");
         },
         "音声ファイルを扱えませんでした",
         {"avcodec_open2: Bug (-558323010)"}},
        {"a library's numbered failure in our words",
         [] {
             // This error is also a std::system_error, so it has to be recognised as a
             // DetailedError first; handled by its number, it would lose its own words.
             throw NumberedLibraryFailure("壊れているか、音声のファイルではありません",
                                          "avformat_open_input: Invalid data (-1094995529)");
         },
         "壊れているか、音声のファイルではありません",
         {"avformat_open_input: Invalid data (-1094995529)"}},
        {"a library's failure that lost its words",
         [] { throw LibraryFailure("", "swr_init: Invalid argument (-22)"); },
         "思わぬエラーで失敗しました",
         {"swr_init: Invalid argument (-22)"}},
        {"no memory", [] { throw std::bad_alloc(); }, "メモリが足りません", {}},
        {"the standard library's English",
         [] { throw std::out_of_range("vector::_M_range_check: __n (which is 3) >= size"); },
         "思わぬエラーで失敗しました",
         {}},
        {"a file error's text passed on as a message",
         [] { throw std::runtime_error("filesystem error: invalid chunk path: Invalid argument"); },
         "思わぬエラーで失敗しました",
         {}},
        {"our own words",
         [] { throw std::runtime_error("データベースを開けません"); },
         "データベースを開けません",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the throw, and anew for each case, so it catches what errorText::of logs
        // now and nothing from earlier cases.
        const testing::LogLines log;
        std::string shown;
        try {
            c.fail();
            // Reached only when fail returns normally; shown then stays empty and the comparison
            // below fails as well.
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& error) {
            // Called inside the handler because error refers to the exception in flight, which may
            // be gone once the block ends.
            shown = errorText::of(error);
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(log.lines(), c.logged);
    }
}

}  // namespace
}  // namespace quillmere
