#include "QuillmereRecorder/Shell/DestinationText.hpp"

namespace quillmere {

std::string destinationWord(const Sender::Status& status) {
    // A library that says it is busy was reached: it is not one that cannot be.
    if (!status.reachable)
        return status.busy ? "混み合っています" : "つながりません";
    switch (status.libraryStatus) {
    case Box::PairingStatus::none:
        return "未登録";
    case Box::PairingStatus::requested:
        return "許可待ち";
    case Box::PairingStatus::approved:
        return "許可済み";
    }
    return "未登録";
}

}  // namespace quillmere
