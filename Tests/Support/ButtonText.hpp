#pragma once

#include <QKeySequence>
#include <QString>

namespace quillmere::testing {

/// What a button, check box or menu item shows for its `text`: Qt takes a lone "&" as the mark
/// of a shortcut letter, drops it and underlines the letter after it, and shows "&&" as one "&".
inline QString shownButtonText(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&')
                shown += '&', ++i;
            continue;
        }
        shown += text[i];
    }
    return shown;
}

/// Whether `text` gives its control a shortcut letter.
inline bool hasMnemonic(const QString& text) { return !QKeySequence::mnemonic(text).isEmpty(); }

}  // namespace quillmere::testing
