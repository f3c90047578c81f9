#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace quillmere {

/// The symbols the browser draws, by their names ("play.fill", "xmark", …): the desktop theme's
/// icon for the symbol when the theme has one, otherwise a small drawing of our own in the
/// panel's text colour, so that it reads on light and dark panels.
class Symbols {
public:
    /// The icon for `name`; an empty icon for a name we do not know.
    static QIcon icon(const QString& name, const QColor& color = {});
    /// The freedesktop icon name used for `name`, empty when none is mapped.
    static QString themeName(const QString& name);
    /// Our own drawing of `name` as SVG text (a 16 × 16 view box, drawn in "currentColor").
    static QString fallbackSVG(const QString& name);
    /// Draws SVG text of the small kind above (paths, circles, rectangles, lines, polygons) at
    /// `size` pixels in `color`; a null image when it cannot be read.
    static QImage drawSVG(const QString& svg, int size, const QColor& color);
};

}  // namespace quillmere
