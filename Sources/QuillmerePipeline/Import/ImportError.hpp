#pragma once

#include <exception>
#include <string>

namespace quillmere {

/// The importer's own failures; the description is the text shown to the user. Other failures
/// (file system, store) reach the caller as their own errors.
class ImportError : public std::exception {
public:
    enum class Kind {
        /// The file's extension is not one of the audio extensions.
        unsupported,
        /// The file cannot be opened as audio; `reason` is the reader's text.
        unreadable,
        /// The library already holds a recording with the same content.
        duplicate,
        /// The file changed while it was copied: the copy differs from what was checked.
        changed,
    };

    static ImportError unsupported(std::string name);
    /// `lasting`: whether the same bytes would fail again (the file's content is at fault),
    /// rather than this computer for a moment (memory, disk, rights).
    static ImportError unreadable(std::string name, std::string reason, bool lasting = true);
    static ImportError duplicate(std::string name);
    static ImportError changed(std::string name);

    Kind kind() const { return kind_; }
    /// The import's name (the caller's `originalName`, else the file's name).
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    /// Whether importing the same bytes again would fail the same way: true for an unsupported
    /// extension, for content that is no audio and for a duplicate; false for a read that
    /// failed for want of memory, disk or rights, and for a changed file.
    bool lasting() const { return lasting_; }

    /// "対応していない形式です: " name, "音声として読めません: " name "（" reason "）",
    /// "取り込み済みです: " name, "取り込み中にファイルが変わりました: " name.
    std::string description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    ImportError(Kind kind, std::string name, std::string reason, bool lasting);
    Kind kind_;
    std::string name_;
    std::string reason_;
    std::string description_;
    bool lasting_ = true;
};

}  // namespace quillmere
