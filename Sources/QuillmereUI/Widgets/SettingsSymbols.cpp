/*
 * Supplies the picture for a symbol name, either as SVG text or as an icon. Both functions look
 * the name up in one static table and pass a name that is not listed on to Symbols. For a listed
 * name the icon comes from the desktop's icon theme when the entry names a theme icon and the
 * theme has it; otherwise the entry's SVG is drawn at three sizes in the wanted colour. The table
 * is built at the first lookup and only read afterwards.
 */
#include "QuillmereUI/Widgets/SettingsSymbols.hpp"

#include <QApplication>
#include <QPalette>
#include <QPixmap>

#include <map>

#include "QuillmereUI/Widgets/Symbols.hpp"

namespace quillmere {

namespace {

// One table entry. Both pointers refer to string literals, which live as long as the program, so
// an entry owns nothing and can be copied freely.
struct Drawing {
    // The name of the matching icon in a desktop theme. An empty string, not a null pointer, says
    // that there is none: "pause.circle" is drawn from its SVG on every desktop, while "mic" first
    // asks the theme for "audio-input-microphone".
    const char* theme;
    // The markup uses currentColor for the parts that take the ink of the icon. Details that lie
    // on a filled shape, such as the tick in "checkmark.circle.fill", are fixed to white, because
    // in the ink colour they would vanish into the shape.
    const char* svg;
};

// Drawn on the browser's 16-point grid with the same stroke widths.
const std::map<QString, Drawing>& drawings() {
    // A static inside the function is built once, at the first call and even with several threads,
    // so no other static object can meet the table before it is ready. The keys must be unique:
    // std::map keeps the first of two equal keys from such a list and drops the second without a
    // word, so a new entry under a name already listed would have no effect.
    static const std::map<QString, Drawing>
        all{
            {"gearshape",
             {"preferences-system",
              R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="4.6" fill="none" stroke="currentColor" stroke-width="1.4"/><circle cx="8" cy="8" r="1.8" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M8 1.2 L8 3.4 M8 12.6 L8 14.8 M1.2 8 L3.4 8 M12.6 8 L14.8 8 M3.2 3.2 L4.7 4.7 M11.3 11.3 L12.8 12.8 M3.2 12.8 L4.7 11.3 M11.3 4.7 L12.8 3.2" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>)"}},
            {"mic",
             {"audio-input-microphone",
              R"(<svg viewBox="0 0 16 16"><rect x="5.5" y="1.5" width="5" height="8.5" rx="2.5" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M3.5 7.5 C3.5 10.2 5.5 12 8 12 C10.5 12 12.5 10.2 12.5 7.5 M8 12 L8 14.5 M5.5 14.5 L10.5 14.5" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/></svg>)"}},
            {"person.2.wave.2",
             {"system-users",
              R"(<svg viewBox="0 0 16 16"><circle cx="6" cy="5" r="2.3" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M1.8 13.5 C1.8 10.6 3.7 9 6 9 C8.3 9 10.2 10.6 10.2 13.5 Z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/><path d="M11.5 3.5 C12.6 4.5 12.6 6.5 11.5 7.5 M13.3 2.2 C15.2 4 15.2 8 13.3 9.8" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"/></svg>)"}},
            {"externaldrive",
             {"drive-harddisk", R"(<svg viewBox="0 0 16 16"><rect x="1.5" y="4.5" width="13" height="7" rx="1.8" fill="none" stroke="currentColor" stroke-width="1.3"/><circle cx="11.8" cy="8" r="0.9" fill="currentColor"/><path d="M3.8 8 L8.5 8" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"/></svg>)"}},
            {"laptopcomputer.and.arrow.down",
             {"computer",
              R"(<svg viewBox="0 0 16 16"><rect x="3" y="5" width="10" height="6.5" rx="1" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M1 13.5 L15 13.5" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/><path d="M8 0.8 L8 4 M6.4 2.6 L8 4.2 L9.6 2.6" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round" stroke-linejoin="round"/></svg>)"}},
            {"sparkles",
             {"starred",
              R"(<svg viewBox="0 0 16 16"><path d="M6.5 2 L7.8 6.2 L12 7.5 L7.8 8.8 L6.5 13 L5.2 8.8 L1 7.5 L5.2 6.2 Z" fill="currentColor"/><path d="M12.5 1 L13.1 2.9 L15 3.5 L13.1 4.1 L12.5 6 L11.9 4.1 L10 3.5 L11.9 2.9 Z" fill="currentColor"/></svg>)"}},
            {"checkmark.circle.fill",
             {"emblem-ok",
              R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="6.8" fill="currentColor"/><path d="M4.8 8.2 L7 10.4 L11.3 5.8" fill="none" stroke="#ffffff" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>)"}},
            {"exclamationmark.triangle",
             {"dialog-warning",
              R"(<svg viewBox="0 0 16 16"><path d="M8 1.8 L15 14 L1 14 Z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/><path d="M8 6 L8 9.8" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/><circle cx="8" cy="11.9" r="0.9" fill="currentColor"/></svg>)"}},
            // The recorder's tray: recording, and not recording.
            {"waveform.circle.fill",
             {"",
              R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="7" fill="currentColor"/><path d="M4.2 7.2 L4.2 8.8 M6.1 5.4 L6.1 10.6 M8 3.8 L8 12.2 M9.9 5.4 L9.9 10.6 M11.8 7.2 L11.8 8.8" stroke="#ffffff" stroke-width="1.3" stroke-linecap="round"/></svg>)"}},
            {"pause.circle",
             {"",
              R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="6.3" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M6.5 5.3 L6.5 10.7 M9.5 5.3 L9.5 10.7" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>)"}},
            {"speedometer",
             {"",
              R"(<svg viewBox="0 0 16 16"><path d="M2 12 C1 7.5 4 3 8 3 C12 3 15 7.5 14 12" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/><path d="M8 11 L11 6.5" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/><circle cx="8" cy="11" r="1.2" fill="currentColor"/></svg>)"}},
            {"memorychip",
             {"",
              R"(<svg viewBox="0 0 16 16"><rect x="3.5" y="3.5" width="9" height="9" rx="1" fill="none" stroke="currentColor" stroke-width="1.3"/><rect x="6" y="6" width="4" height="4" fill="currentColor"/><path d="M5.5 1.5 L5.5 3.5 M8 1.5 L8 3.5 M10.5 1.5 L10.5 3.5 M5.5 12.5 L5.5 14.5 M8 12.5 L8 14.5 M10.5 12.5 L10.5 14.5 M1.5 5.5 L3.5 5.5 M1.5 8 L3.5 8 M1.5 10.5 L3.5 10.5 M12.5 5.5 L14.5 5.5 M12.5 8 L14.5 8 M12.5 10.5 L14.5 10.5" stroke="currentColor" stroke-width="1.1"/></svg>)"}},
            // The recorder's pages and its recording state.
            {"link",
             {"insert-link",
              R"(<svg viewBox="0 0 16 16"><path d="M7 9 C6 8 6 6.6 7 5.6 L9.2 3.4 C10.2 2.4 11.8 2.4 12.8 3.4 C13.8 4.4 13.8 6 12.8 7 L11.6 8.2" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/><path d="M9 7 C10 8 10 9.4 9 10.4 L6.8 12.6 C5.8 13.6 4.2 13.6 3.2 12.6 C2.2 11.6 2.2 10 3.2 9 L4.4 7.8" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/></svg>)"}},
            {"tray.and.arrow.up", {"document-send", R"(<svg viewBox="0 0 16 16"><path d="M1.5 9.5 L4.5 9.5 L5.5 11.5 L10.5 11.5 L11.5 9.5 L14.5 9.5 L14.5 14.5 L1.5 14.5 Z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/><path d="M8 9 L8 1.8 M5.2 4.6 L8 1.8 L10.8 4.6" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)"}},
            {"bell",
             {"preferences-desktop-notification",
              R"(<svg viewBox="0 0 16 16"><path d="M3.2 11.8 C4.2 10.6 4.2 9.4 4.2 7.2 C4.2 4.6 5.8 2.8 8 2.8 C10.2 2.8 11.8 4.6 11.8 7.2 C11.8 9.4 11.8 10.6 12.8 11.8 Z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/><path d="M6.5 13.6 C6.9 14.4 9.1 14.4 9.5 13.6 M8 1.4 L8 2.8" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/></svg>)"}},
            {"text.bubble.fill",
             {"",
              R"(<svg viewBox="0 0 16 16"><path d="M3 2.5 L13 2.5 C14 2.5 14.5 3 14.5 4 L14.5 10 C14.5 11 14 11.5 13 11.5 L7 11.5 L4 14 L4 11.5 L3 11.5 C2 11.5 1.5 11 1.5 10 L1.5 4 C1.5 3 2 2.5 3 2.5 Z" fill="currentColor" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/></svg>)"}},
            {"record.circle",
             {"",
              R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="6.6" fill="none" stroke="currentColor" stroke-width="1.3"/><circle cx="8" cy="8" r="3.6" fill="currentColor"/></svg>)"}},
            {"doc.on.doc",
             {"edit-copy",
              R"(<svg viewBox="0 0 16 16"><rect x="5" y="4.5" width="8.5" height="10" rx="1.3" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M3 11.5 L2.5 11.5 L2.5 2.8 C2.5 2 3 1.5 3.8 1.5 L10.5 1.5 L10.5 2.5" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/></svg>)"}},
            {"lock.fill", {"changes-prevent", R"(<svg viewBox="0 0 16 16"><path d="M5 7 L5 4.8 C5 3 6.3 1.8 8 1.8 C9.7 1.8 11 3 11 4.8 L11 7" fill="none" stroke="currentColor" stroke-width="1.4"/><rect x="3" y="7" width="10" height="7.5" rx="1.3" fill="currentColor"/></svg>)"}},
            {"exclamationmark.shield",
             {"security-low",
              R"(<svg viewBox="0 0 16 16"><path d="M8 1.3 L13.5 3.3 L13.5 7.5 C13.5 11 11 13.5 8 14.7 C5 13.5 2.5 11 2.5 7.5 L2.5 3.3 Z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/><path d="M8 4.5 L8 8.8" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/><circle cx="8" cy="11" r="0.9" fill="currentColor"/></svg>)"}},
            {"square.and.arrow.up",
             {"",
              R"(<svg viewBox="0 0 16 16"><path d="M5.5 6 L3 6 L3 14.5 L13 14.5 L13 6 L10.5 6" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/><path d="M8 10.5 L8 1.5 M5 4.3 L8 1.3 L11 4.3" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/></svg>)"}},
            // The recorder's pairing page: a library's computer, a notice, the P2P route.
            {"desktopcomputer",
             {"computer",
              R"(<svg viewBox="0 0 16 16"><rect x="1.5" y="2" width="13" height="9" rx="1.2" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M8 11 L8 13.5 M5 14 L11 14" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/></svg>)"}},
            {"info.circle",
             {"dialog-information",
              R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="6.5" fill="none" stroke="currentColor" stroke-width="1.3"/><circle cx="8" cy="4.9" r="0.95" fill="currentColor"/><path d="M8 7.2 L8 11.6" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/></svg>)"}},
            {"point.3.connected.trianglepath.dotted",
             {"",
              R"(<svg viewBox="0 0 16 16"><path d="M8 3 L3 12.5 M8 3 L13 12.5 M3 12.5 L13 12.5" fill="none" stroke="currentColor" stroke-width="1.1" stroke-dasharray="1.4 1.4"/><circle cx="8" cy="3" r="1.9" fill="currentColor"/><circle cx="3" cy="12.5" r="1.9" fill="currentColor"/><circle cx="13" cy="12.5" r="1.9" fill="currentColor"/></svg>)"}},
        };
    // The same object is returned on each call, which is why the callers may compare an iterator
    // from one call with the end() of another.
    return all;
}

}  // namespace

// Gives the markup as it stands in the table, with currentColor left in it, and does not ask the
// icon theme. For "bell" the result is the drawing from the table even where settingsIcon would
// answer with the theme's own bell, so the two can differ in look for one name.
QString settingsSVG(const QString& name) {
    const auto found = drawings().find(name);
    // The lookup is exact and minds upper and lower case: "Mic" is not "mic" and goes to the
    // fallback.
    if (found == drawings().end())
        return Symbols::fallbackSVG(name);
    return QString::fromUtf8(found->second.svg);
}

// The colour has no effect on an icon taken from the theme, which keeps its own colours; it counts
// for drawn icons and is handed on for names that are not in the table. Drawing makes pixmaps, so
// a QApplication must exist before the call.
QIcon settingsIcon(const QString& name, const QColor& color) {
    const auto found = drawings().find(name);
    // The colour goes on unchanged here, even an invalid one, because the default ink further down
    // is chosen for listed names alone.
    if (found == drawings().end())
        return Symbols::icon(name, color);
    const QString theme = QString::fromUtf8(found->second.theme);
    // The tests run from cheap to costly and stop at the first that fails. An entry without a
    // theme name, a platform with no icon theme set, or a theme that lacks the icon all lead on to
    // the drawing; without the last test, fromTheme could return an empty icon.
    if (!theme.isEmpty() && !QIcon::themeName().isEmpty() && QIcon::hasThemeIcon(theme))
        return QIcon::fromTheme(theme);
    // A default-constructed QColor is invalid and stands for no wish, so the text colour of the
    // application is used. The ink is fixed in the pixmaps from here on: after a change of
    // palette, an icon made earlier keeps its old colour until it is asked for anew.
    const QColor ink =
        color.isValid() ? color : QApplication::palette().color(QPalette::WindowText);
    QIcon icon;
    // The sizes are one, two and four times the 16-unit grid, so a grid step falls on whole
    // pixels. QIcon picks the nearest pixmap that is large enough and scales it down: a request
    // for 24 is served from the 32 one, not from an enlarged 16.
    for (const int size : {16, 32, 64})
        icon.addPixmap(
            QPixmap::fromImage(Symbols::drawSVG(QString::fromUtf8(found->second.svg), size, ink)));
    return icon;
}

}  // namespace quillmere
