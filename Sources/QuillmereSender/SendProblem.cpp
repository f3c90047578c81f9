/*
 * Picks the one text that explains why sending is held up, testing the causes in a fixed order, so
 * later tests can rely on a library being present.
 */
#include "QuillmereSender/SendProblem.hpp"

namespace quillmere {

std::optional<std::string> sendProblem(const SendState& state) {
    if (!state.library)
        return "送り先の Quillmere がまだ登録されていません";
    // The last cycle's own text is preferred to the general one.
    if (!state.reachable)
        return state.sendError.value_or("Quillmere の受け口につながりません");
    const std::string& name = state.library->name;
    if (state.keyChanged)
        return "送り先「" + name + "」の鍵が登録したときと違うので、送るのを止めています";
    switch (state.libraryStatus) {
    case Box::PairingStatus::none:
        return "「" + name + "」の Quillmere にまだ登録されていません";
    case Box::PairingStatus::requested:
        return "「" + name + "」の Quillmere で許可を待っています";
    case Box::PairingStatus::approved:
        break;
    }
    return state.sendError;
}

}  // namespace quillmere
