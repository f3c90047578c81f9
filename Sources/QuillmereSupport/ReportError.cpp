/*
 * Turns each failure kind into its user-facing text, fixed at construction.
 */
#include "QuillmereSupport/ReportError.hpp"

namespace quillmere {

ReportError::ReportError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
    // what() returns a pointer into text_, so the text must be stored, not built on each call.
    text_ = description();
}

std::string ReportError::description() const {
    switch (kind_) {
    case Kind::rejected:
        return "受け付けられませんでした: " + message_;
    case Kind::noEndpoint:
        return "送り先がありません（開発版）";
    }
    return {};
}

}  // namespace quillmere
