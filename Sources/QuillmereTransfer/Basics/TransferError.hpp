#pragma once

#include <exception>
#include <string>

namespace quillmere {

/// The error vocabulary of the transfer protocol. `description()` (and `what()`) is the
/// Japanese text shown to the user after a caller's own prefix.
class TransferError : public std::exception {
public:
    enum class Kind {
        badCard,        // a card whose public key cannot be used (carries the card's id)
        badKeyFile,     // an identity file whose key cannot be read (carries its path)
        badEnvelope,    // what is wrong with an envelope or sealed answer
        unknownSender,  // the sender id that is not the expected one
        unreachable,    // why the library's endpoint could not be reached
        rejected,       // an HTTP status and the library's message
        notForMe,       // an envelope addressed to another device
        noBox,          // the hand-over folder is missing
    };

    static TransferError badCard(std::string cardID);
    static TransferError badKeyFile(std::string path);
    static TransferError badEnvelope(std::string what);
    static TransferError unknownSender(std::string senderID);
    static TransferError unreachable(std::string why);
    static TransferError rejected(int status, std::string message);
    static TransferError notForMe();
    static TransferError noBox();

    Kind kind() const { return kind_; }
    /// The carried text (empty for `notForMe` and `noBox`).
    const std::string& text() const { return text_; }
    /// The carried HTTP status of `rejected`; 0 otherwise.
    int status() const { return status_; }

    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const TransferError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && status_ == other.status_;
    }

private:
    TransferError(Kind kind, std::string text, int status = 0);
    Kind kind_;
    std::string text_;
    int status_ = 0;
    std::string description_;
};

}  // namespace quillmere
