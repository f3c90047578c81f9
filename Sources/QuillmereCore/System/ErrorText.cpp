/*
 * Turns error codes and exceptions into the Japanese text a user reads. The overload for
 * exceptions tries the most specific type first and hands codes to the other overload, which looks
 * them up in one errno table. Messages without any Japanese are replaced by a general sentence,
 * and only a DetailedError has its technical line written to the log.
 */
#include "QuillmereCore/System/ErrorText.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>

#include "QuillmereCore/System/DetailedError.hpp"
#include "QuillmereCore/System/DiagnosticLog.hpp"

namespace quillmere::errorText {

namespace {

// Gives null for a number without a text, which the caller must handle; of then names the number
// instead.
const char* textOfErrno(int value) {
    switch (value) {
    case ENOENT:
        return "ファイルかフォルダがありません";
    case EACCES:
    case EPERM:
        return "このファイルかフォルダを使う権限がありません";
    case ENOSPC:
    case EDQUOT:
        return "ディスクがいっぱいです";
    case EROFS:
        return "読み取り専用の場所なので書き込めません";
    case EEXIST:
        return "同じ名前のものがすでにあります";
    case EISDIR:
        return "ファイルではなくフォルダです";
    case ENOTDIR:
        return "途中にフォルダではないものがあります";
    case ENOTEMPTY:
        return "フォルダが空ではありません";
    case EFBIG:
        return "ファイルが大きすぎます";
    case ENAMETOOLONG:
        return "名前が長すぎます";
    case ELOOP:
        return "リンクがつながりすぎています";
    case EIO:
        return "ディスクの読み書きに失敗しました";
    case EBUSY:
    case ETXTBSY:
        return "ほかのプログラムが使っています";
    case EXDEV:
        return "別のディスクへは移せません";
    case EMFILE:
    case ENFILE:
        return "開いているファイルが多すぎます";
    case ENOMEM:
        return "メモリが足りません";
    case EINVAL:
        return "値が正しくありません";
    case ENOTSUP:
        return "この操作には対応していません";
    case ENODEV:
    case ENXIO:
        return "装置が見つかりません";
    case EAGAIN:
        return "いまは使えません。少し待ってからやり直してください";
    case EINTR:
        return "途中で止められました";
    case ECANCELED:
        return "取りやめました";
    case ETIMEDOUT:
        return "時間内に答えがありませんでした";
    case ECONNREFUSED:
        return "相手につながりませんでした（受け付けていません）";
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
        return "途中で接続が切れました";
    case EADDRINUSE:
        return "ほかのプログラムがこのポートを使っています";
    case EADDRNOTAVAIL:
        return "このアドレスは使えません";
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
        return "ネットワークにつながっていません";
    case ENOEXEC:
        return "実行できるプログラムではありません";
    case ESTALE:
        return "ネットワーク上のファイルが使えなくなりました";
    default:
        return nullptr;
    }
}

// Both categories carry errno values on POSIX systems, so they can share the table. Another
// category's 2 need not mean ENOENT.
bool isGeneric(const std::error_category& category) {
    return category == std::generic_category() || category == std::system_category();
}

/// A message written wholly in ASCII letters came from a library or the standard library,
/// whose words are English; ours always hold Japanese.
bool isForeignMessage(const std::string& message) {
    // The cast matters where char is signed: a UTF-8 lead byte such as 0xE3 would be negative
    // there and pass as ASCII.
    const bool ascii = std::all_of(message.begin(), message.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return message.empty() || ascii;
}

}  // namespace

std::string of(std::error_code code) {
    if (!code)
        return "失敗しました";
    if (isGeneric(code.category()))
        if (const char* text = textOfErrno(code.value()))
            return text;
    return "システムのエラーで失敗しました（番号 " + std::to_string(code.value()) + "）";
}

std::string of(const std::exception& error) {
    // DetailedError does not derive from std::exception, so this is a cross-cast that succeeds
    // only for objects inheriting both.
    if (const auto* detailed = dynamic_cast<const DetailedError*>(&error)) {
        DiagnosticLog::write(detailed->detail());
        const std::string text = error.what();
        // A foreign text falls through to the tests below, with its detail already logged.
        if (!isForeignMessage(text))
            return text;
    }
    // Must precede the system_error test, because filesystem_error derives from it and the path
    // would be lost. Only the first path is shown.
    if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        std::string text = of(file->code());
        if (!file->path1().empty())
            text += ": " + file->path1().string();
        return text;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return of(system->code());
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return textOfErrno(ENOMEM);
    const std::string message = error.what();
    if (isForeignMessage(message))
        return "思わぬエラーで失敗しました";
    return message;
}

}  // namespace quillmere::errorText
