/*
 * Builds the importer's errors through one factory per kind, each fixing which fields are filled
 * and, except for unreadable files, whether a retry is pointless. The user's text is composed
 * once, at construction, so `what` can return a pointer into it without allocating.
 */
#include "QuillmerePipeline/Import/ImportError.hpp"

namespace quillmere {

namespace {
std::string describe(ImportError::Kind kind, const std::string& name, const std::string& reason) {
    switch (kind) {
    case ImportError::Kind::unsupported:
        return "対応していない形式です: " + name;
    case ImportError::Kind::unreadable:
        return "音声として読めません: " + name + "（" + reason + "）";
    case ImportError::Kind::duplicate:
        return "取り込み済みです: " + name;
    case ImportError::Kind::changed:
        return "取り込み中にファイルが変わりました: " + name;
    }
    // Reached only by a value outside the enumerators.
    return name;
}
}  // namespace

// `describe` reads the members, not the moved-from parameters; this relies on `name_` and
// `reason_` being declared before `description_`.
ImportError::ImportError(Kind kind, std::string name, std::string reason, bool lasting)
    : kind_(kind), name_(std::move(name)), reason_(std::move(reason)),
      description_(describe(kind_, name_, reason_)), lasting_(lasting) {}

ImportError ImportError::unsupported(std::string name) {
    return ImportError(Kind::unsupported, std::move(name), {}, true);
}
ImportError ImportError::unreadable(std::string name, std::string reason, bool lasting) {
    return ImportError(Kind::unreadable, std::move(name), std::move(reason), lasting);
}
ImportError ImportError::duplicate(std::string name) {
    return ImportError(Kind::duplicate, std::move(name), {}, true);
}
ImportError ImportError::changed(std::string name) {
    return ImportError(Kind::changed, std::move(name), {}, false);
}

}  // namespace quillmere
