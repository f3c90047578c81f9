#pragma once

#include <string>

namespace quillmere {

/// An error whose `what()` is already the user's text in our words, and which keeps the
/// technical line of the library underneath (its step, its own English text, its number) for
/// the diagnostic log: `errorText::of` shows the one and logs the other.
class DetailedError {
public:
    virtual ~DetailedError() = default;
    /// The technical line, for the log and for problem reports; never shown as it is.
    virtual const std::string& detail() const = 0;

protected:
    DetailedError() = default;
    DetailedError(const DetailedError&) = default;
    DetailedError& operator=(const DetailedError&) = default;
};

}  // namespace quillmere
