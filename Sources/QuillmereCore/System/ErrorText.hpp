#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace quillmere {

/// What the system reports by number, in the words the user reads. The system's own texts
/// (`std::error_code::message()`, `strerror`, the `what()` of a `std::filesystem_error`) are
/// English and never reach a window: every failure of the operating system or of
/// `std::filesystem` that a service hands on goes through here.
namespace errorText {

/// The Japanese text of a code of the generic or the system category ("ファイルがありません"
/// for ENOENT); a number without a text of its own is said as one, never in the system's words.
/// Codes of other categories (a library's own) are said as a failure with their number.
std::string of(std::error_code code);

/// The user text of any error, the one translator every module shows errors through: an error
/// in our words that keeps a technical line of its own (`DetailedError`, the audio library's
/// errors among them) by its `what()`, its line going to the diagnostic log; a
/// `std::system_error` (every `std::filesystem_error` among them) by its code, with the file it
/// names; a standard library error that carries only an English message (`bad_alloc`,
/// `out_of_range`, …) as a plain failure; anything else by its own `what()`, which for the
/// system's own error types is their Japanese description.
std::string of(const std::exception& error);

}  // namespace errorText

}  // namespace quillmere
