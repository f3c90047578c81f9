/*
 * Creates transfer errors through named factories, each of which fixes the kind and passes on the
 * text it carries. The private constructor renders the Japanese message once through describe()
 * and stores it beside the parts. what() can therefore hand out a pointer into the stored string
 * without building anything.
 */
#include "QuillmereTransfer/Basics/TransferError.hpp"

namespace quillmere {
namespace {

std::string describe(TransferError::Kind kind, const std::string& text, int status) {
    using Kind = TransferError::Kind;
    switch (kind) {
    case Kind::badCard:
        return "名刺の公開鍵が読めません: " + text;
    case Kind::badKeyFile:
        return "鍵のファイルが読めません: " + text;
    case Kind::badEnvelope:
        return "封筒が読めません（" + text + "）";
    case Kind::unknownSender:
        return "登録されていない送り手です: " + text;
    case Kind::unreachable:
        return "本体の受け口につながりません（" + text + "）";
    case Kind::rejected:
        // Overload passes: the same request goes again later. Nothing of the answer is shown:
        // it comes before any signature, from whoever stands on the way.
        if (status == 503)
            return "本体が混み合っています。しばらくしてから送ります";
        // The number comes first, then the answer's message: status 404 with text "x" ends in
        // （404・x）.
        return "本体の受け口が受け付けませんでした（" + std::to_string(status) + "・" + text + "）";
    case Kind::notForMe:
        return "この機器宛ての封筒ではありません";
    case Kind::noBox:
        return "受け渡しの箱がありません（環境変数 QUILLMERE_BOX "
               "で選んだフォルダか、データのフォルダの"
               "中の box が消えています）";
    }
    // Reached only when kind holds a value outside the enumerators. Without a default label,
    // compilers can warn when a new kind has no message.
    return {};
}

}  // namespace

// description_ is declared last and so is initialized last. It is built from the members, because
// the parameter text has already been moved from.
TransferError::TransferError(Kind kind, std::string text, int status)
    : kind_(kind), text_(std::move(text)), status_(status),
      description_(describe(kind_, text_, status_)) {}

TransferError TransferError::badCard(std::string cardID) {
    return TransferError(Kind::badCard, std::move(cardID));
}
TransferError TransferError::badKeyFile(std::string path) {
    return TransferError(Kind::badKeyFile, std::move(path));
}
TransferError TransferError::badEnvelope(std::string what) {
    return TransferError(Kind::badEnvelope, std::move(what));
}
TransferError TransferError::unknownSender(std::string senderID) {
    return TransferError(Kind::unknownSender, std::move(senderID));
}
TransferError TransferError::unreachable(std::string why) {
    return TransferError(Kind::unreachable, std::move(why));
}
TransferError TransferError::rejected(int status, std::string message) {
    // The one factory that passes a status; the others keep the default 0.
    return TransferError(Kind::rejected, std::move(message), status);
}
TransferError TransferError::notForMe() { return TransferError(Kind::notForMe, {}); }
TransferError TransferError::noBox() { return TransferError(Kind::noBox, {}); }

}  // namespace quillmere
