/*
 * Supplies icons by symbol name, from the desktop theme where possible and otherwise from small
 * built-in SVG drawings. icon() looks the name up in one shared table, and for a built-in drawing
 * has drawSVG() render it at several sizes. drawSVG() walks the XML and turns each supported shape
 * into a QPainterPath, with pathFrom() reading path data and paint() resolving colours. It
 * understands just a small part of SVG, so a new drawing has to keep to the elements, attributes
 * and path commands handled here.
 */
#include "QuillmereUI/Widgets/Symbols.hpp"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <map>

namespace quillmere {

namespace {

// One table entry: the icon name to ask the desktop theme for, and our own drawing. Both point to
// string literals, so they stay valid for the whole run.
struct Symbol {
    const char* theme;
    const char* svg;
};

// Drawn on a 16-point grid; strokes are 1.5 points so that they stay legible at 16 pixels.
const std::map<QString, Symbol>& symbols() {
    // Built on the first call and shared from then on, so no QString keys are made during static
    // initialisation. Keys are unique; two symbols may still share a theme name, as "play.fill"
    // and "play.circle" do.
    static const std::map<QString, Symbol>
        all{
            {"play.fill",
             {"media-playback-start",
              R"(<svg viewBox="0 0 16 16"><path d="M4 2.5 L13.5 8 L4 13.5 Z" fill="currentColor"/></svg>)"}},
            {"pause.fill",
             {"media-playback-pause",
              R"(<svg viewBox="0 0 16 16"><rect x="3.5" y="2.5" width="3" height="11" rx="0.8" fill="currentColor"/><rect x="9.5" y="2.5" width="3" height="11" rx="0.8" fill="currentColor"/></svg>)"}},
            {"gobackward.10",
             {"media-seek-backward",
              R"(<svg viewBox="0 0 16 16"><path d="M3.2 5.2 C4.3 3.3 6 2.3 8 2.3 C11.2 2.3 13.7 4.8 13.7 8 C13.7 11.2 11.2 13.7 8 13.7 C5.2 13.7 2.9 11.7 2.4 9" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/><path d="M1.8 2.6 L3.2 5.6 L6.3 4.6" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/><path d="M6.3 6.3 L6.3 10.3 M8.6 6.3 L10.4 6.3 L10.4 10.3 L8.6 10.3 Z" fill="none" stroke="currentColor" stroke-width="1.1"/></svg>)"}},
            {"goforward.10",
             {"media-seek-forward",
              R"(<svg viewBox="0 0 16 16"><path d="M12.8 5.2 C11.7 3.3 10 2.3 8 2.3 C4.8 2.3 2.3 4.8 2.3 8 C2.3 11.2 4.8 13.7 8 13.7 C10.8 13.7 13.1 11.7 13.6 9" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/><path d="M14.2 2.6 L12.8 5.6 L9.7 4.6" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/><path d="M5.6 6.3 L5.6 10.3 M7.9 6.3 L9.7 6.3 L9.7 10.3 L7.9 10.3 Z" fill="none" stroke="currentColor" stroke-width="1.1"/></svg>)"}},
            {"xmark",
             {"window-close",
              R"(<svg viewBox="0 0 16 16"><path d="M4 4 L12 12 M12 4 L4 12" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"/></svg>)"}},
            {"pencil",
             {"document-edit",
              R"(<svg viewBox="0 0 16 16"><path d="M3 13 L3.6 10.2 L10.8 3 L13 5.2 L5.8 12.4 Z M9.6 4.2 L11.8 6.4" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/></svg>)"}},
            {"checkmark.circle.fill", {"emblem-ok", R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="6.8" fill="currentColor"/><path d="M4.8 8.2 L7 10.4 L11.2 5.8" fill="none" stroke="#ffffff" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/></svg>)"}},
            {"exclamationmark.triangle",
             {"dialog-warning",
              R"(<svg viewBox="0 0 16 16"><path d="M8 2 L14.6 13.8 L1.4 13.8 Z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/><path d="M8 6.2 L8 9.6" stroke="currentColor" stroke-width="1.5" stroke-linecap="round"/><circle cx="8" cy="11.7" r="0.85" fill="currentColor"/></svg>)"}},
            {"hand.raised",
             {"",
              R"(<svg viewBox="0 0 16 16"><path d="M5 8.5 L5 3.5 C5 2.5 6.5 2.5 6.5 3.5 L6.5 7.5 L6.5 2.5 C6.5 1.5 8 1.5 8 2.5 L8 7.5 L8 3 C8 2 9.5 2 9.5 3 L9.5 8 L9.5 4.5 C9.5 3.5 11 3.5 11 4.5 L11 10 C11 12.6 9.4 14.5 7.2 14.5 C5.6 14.5 4.6 13.6 3.8 12.2 L2.4 9.8 C1.9 8.9 3.1 8.1 3.8 8.9 Z" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linejoin="round"/></svg>)"}},
            {"doc.on.clipboard",
             {"edit-copy",
              R"(<svg viewBox="0 0 16 16"><rect x="3" y="3" width="10" height="11.5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.3"/><rect x="5.5" y="1.5" width="5" height="3" rx="1" fill="currentColor"/><path d="M5.5 8 L10.5 8 M5.5 10.8 L9 10.8" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"/></svg>)"}},
            {"list.bullet.rectangle",
             {"view-list", R"(<svg viewBox="0 0 16 16"><rect x="1.5" y="2.5" width="13" height="11" rx="2" fill="none" stroke="currentColor" stroke-width="1.3"/><circle cx="4.6" cy="6" r="0.9" fill="currentColor"/><circle cx="4.6" cy="10" r="0.9" fill="currentColor"/><path d="M7 6 L12 6 M7 10 L12 10" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/></svg>)"}},
            {"sidebar.trailing",
             {"view-dual",
              R"(<svg viewBox="0 0 16 16"><rect x="1.5" y="2.5" width="13" height="11" rx="2" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M10 2.5 L10 13.5" stroke="currentColor" stroke-width="1.3"/><path d="M11.5 5.5 L13 5.5 M11.5 7.5 L13 7.5" stroke="currentColor" stroke-width="1" stroke-linecap="round"/></svg>)"}},
            {"text.bubble",
             {"mail-message-new",
              R"(<svg viewBox="0 0 16 16"><path d="M3 2.5 L13 2.5 C14 2.5 14.5 3 14.5 4 L14.5 10 C14.5 11 14 11.5 13 11.5 L7 11.5 L4 14 L4 11.5 L3 11.5 C2 11.5 1.5 11 1.5 10 L1.5 4 C1.5 3 2 2.5 3 2.5 Z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/><path d="M4.5 5.8 L11.5 5.8 M4.5 8.3 L9.5 8.3" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"/></svg>)"}},
            {"text.alignleft",
             {"format-justify-left",
              R"(<svg viewBox="0 0 16 16"><path d="M2 3.5 L14 3.5 M2 6.5 L10 6.5 M2 9.5 L14 9.5 M2 12.5 L9 12.5" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/></svg>)"}},
            {"exclamationmark.triangle.fill",
             {"dialog-warning",
              R"(<svg viewBox="0 0 16 16"><path d="M8 1.8 L15 14 L1 14 Z" fill="currentColor"/><path d="M8 6 L8 9.8" stroke="#ffffff" stroke-width="1.6" stroke-linecap="round"/><circle cx="8" cy="11.9" r="0.9" fill="#ffffff"/></svg>)"}},
            {"speaker.slash",
             {"audio-volume-muted", R"(<svg viewBox="0 0 16 16"><path d="M2 6 L4.5 6 L8 3 L8 13 L4.5 10 L2 10 Z" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round"/><path d="M1.5 1.5 L14.5 14.5" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/><path d="M10.5 5.5 C11.5 6.5 11.5 9.5 10.5 10.5" fill="none" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"/></svg>)"}},
            {"waveform",
             {"audio-x-generic",
              R"(<svg viewBox="0 0 16 16"><path d="M2 7 L2 9 M4.4 5 L4.4 11 M6.8 2.5 L6.8 13.5 M9.2 4.5 L9.2 11.5 M11.6 6 L11.6 10 M14 7.2 L14 8.8" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/></svg>)"}},
            {"play.circle",
             {"media-playback-start",
              R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="6.3" fill="none" stroke="currentColor" stroke-width="1.3"/><path d="M6.5 5.2 L11 8 L6.5 10.8 Z" fill="currentColor"/></svg>)"}},
            {"square.and.arrow.down",
             {"document-import",
              R"(<svg viewBox="0 0 16 16"><path d="M5 6 L3 6 L3 14.5 L13 14.5 L13 6 L11 6" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linejoin="round"/><path d="M8 1.5 L8 10.5 M5 7.8 L8 10.8 L11 7.8" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>)"}},
            {"trash",
             {"user-trash",
              R"(<svg viewBox="0 0 16 16"><path d="M2.5 4 L13.5 4 M6 4 L6 2.5 L10 2.5 L10 4" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/><path d="M3.8 4 L4.6 14 L11.4 14 L12.2 4" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"/><path d="M6.6 6.5 L6.8 11.5 M9.4 6.5 L9.2 11.5" stroke="currentColor" stroke-width="1.2" stroke-linecap="round"/></svg>)"}},
            {"trash.fill",
             {"user-trash-full",
              R"(<svg viewBox="0 0 16 16"><path d="M2.5 4 L13.5 4 M6 4 L6 2.5 L10 2.5 L10 4" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/><path d="M3.8 4 L4.6 14 L11.4 14 L12.2 4 Z" fill="currentColor"/></svg>)"}},
            {"checkmark.circle", {"emblem-ok", R"(<svg viewBox="0 0 16 16"><circle cx="8" cy="8" r="6.3" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M5 8.2 L7 10.2 L11 5.9" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/></svg>)"}},
            {"magnifyingglass",
             {"edit-find",
              R"(<svg viewBox="0 0 16 16"><circle cx="6.8" cy="6.8" r="4.6" fill="none" stroke="currentColor" stroke-width="1.5"/><path d="M10.2 10.2 L14 14" stroke="currentColor" stroke-width="1.7" stroke-linecap="round"/></svg>)"}},
        };
    return all;
}

// An invalid colour is the sign for "do not paint", which drawSVG() tests with isValid() for fill
// and stroke alike.
QColor paint(const QString& value, const QColor& current) {
    if (value.isEmpty() || value == "none")
        return {};
    if (value == "currentColor")
        return current;
    // A fixed colour ignores the requested one: the check mark in "checkmark.circle.fill" stays
    // "#ffffff" on a disc of any colour.
    return QColor(value);
}

/// Reads the numbers of a path's data or a point list, commands apart.
QPainterPath pathFrom(const QString& data) {
    // Blanks and commas match nothing and so only separate. A minus sign or a second decimal point
    // also starts a new number: "10-5" gives 10 and -5, and ".5.5" gives .5 twice. Path data must
    // keep to the command letters listed here, since other letters are passed over without ending
    // the command before them.
    static const QRegularExpression token("[MmLlHhVvCcQqZz]|-?[0-9]*\\.?[0-9]+(?:e-?[0-9]+)?");
    QPainterPath path;
    // Starting with 'M' lets a bare point list work: its first pair moves and the later pairs draw
    // lines.
    QChar command = 'M';
    std::vector<double> numbers;
    // The current point, kept up to date by each command; H and V take their missing coordinate
    // from it, and lower-case commands count from it.
    QPointF at;
    // Carries out one command with all the numbers gathered for it, repeating it while a full set
    // remains. Numbers that do not make up a full set are ignored.
    auto run = [&](QChar c) {
        const bool relative = c.isLower();
        const QPointF base = relative ? at : QPointF();
        std::size_t i = 0;
        auto point = [&] {
            QPointF p(numbers[i] + base.x(), numbers[i + 1] + base.y());
            i += 2;
            return p;
        };
        switch (c.toUpper().unicode()) {
        case 'M':
            while (i + 1 < numbers.size()) {
                at = point();
                // point() has already moved `i` on, so 2 means the first pair. "M2 6 4 6" moves to
                // (2, 6) and then draws a line to (4, 6).
                if (i == 2)
                    path.moveTo(at);
                else
                    path.lineTo(at);
            }
            break;
        case 'L':
            while (i + 1 < numbers.size())
                path.lineTo(at = point());
            break;
        case 'H':
            // `at` changes with each number, so "h2 3" from x = 1 draws to 3 and then to 6.
            for (; i < numbers.size(); ++i)
                path.lineTo(at = QPointF(numbers[i] + (relative ? at.x() : 0), at.y()));
            break;
        case 'V':
            for (; i < numbers.size(); ++i)
                path.lineTo(at = QPointF(at.x(), numbers[i] + (relative ? at.y() : 0)));
            break;
        case 'C':
            while (i + 5 < numbers.size()) {
                // Separate declarators are evaluated from left to right, so a, b and e take their
                // pairs in order. Calls to point() written as arguments of cubicTo() would have no
                // fixed order. A curve uses six numbers, hence the test for i + 5.
                const QPointF a = point(), b = point(), e = point();
                path.cubicTo(a, b, at = e);
            }
            break;
        case 'Q':
            while (i + 3 < numbers.size()) {
                // One control point and the end point, so four numbers a curve, read in order for
                // the same reason as in 'C'.
                const QPointF a = point(), e = point();
                path.quadTo(a, at = e);
            }
            break;
        case 'Z':
            path.closeSubpath();
            // Closing moves the pen without giving any numbers, so the point is read back from the
            // path.
            at = path.currentPosition();
            break;
        }
    };
    auto it = token.globalMatch(data);
    while (it.hasNext()) {
        const QString piece = it.next().captured();
        // The size alone would not do, because a single digit such as "8" is one character too.
        if (piece.size() == 1 && piece[0].isLetter()) {
            // Numbers follow their letter, so a command can run only when the next letter arrives.
            // In "M4 4 L12 12" the L runs M with 4 and 4. The initial 'M' has no numbers yet, so
            // the first letter of the data does not run it.
            if (!numbers.empty() || command.toUpper() == 'Z')
                run(command);
            numbers.clear();
            command = piece[0];
            // Z takes no numbers, so there is nothing to wait for and it runs at once.
            if (command.toUpper() == 'Z') {
                run(command);
                command = 'Z';
            }
        } else {
            numbers.push_back(piece.toDouble());
        }
    }
    // No letter follows the last command, so it runs here; in "M4 4 L12 12" this draws the line to
    // (12, 12).
    if (!numbers.empty())
        run(command);
    return path;
}

// The fallback covers a missing attribute as well as one that is not wholly a number, such as
// "5px".
double number(const QXmlStreamAttributes& attributes, const char* name, double fallback = 0) {
    bool ok = false;
    const double value = attributes.value(name).toDouble(&ok);
    return ok ? value : fallback;
}

}  // namespace

// An unknown name gives a null string, and so does fallbackSVG(); neither adds an entry to the
// table, as find() is used.
QString Symbols::themeName(const QString& name) {
    const auto found = symbols().find(name);
    return found == symbols().end() ? QString() : QString(found->second.theme);
}

QString Symbols::fallbackSVG(const QString& name) {
    const auto found = symbols().find(name);
    return found == symbols().end() ? QString() : QString(found->second.svg);
}

// Draws onto a transparent square of `size` pixels, with `color` standing in for "currentColor".
// Shapes are painted in document order, so later ones cover earlier ones. The result is a null
// image when the XML is malformed or holds no supported shape.
QImage Symbols::drawSVG(const QString& svg, int size, const QColor& color) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QXmlStreamReader xml(svg);
    bool drew = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const auto a = xml.attributes();
        const QStringView element = xml.name();
        if (element == u"svg") {
            const QStringList box = a.value("viewBox").toString().split(' ', Qt::SkipEmptyParts);
            // Only the width of the viewBox is used, for both axes, and its origin is not applied,
            // so a drawing needs a square box starting at 0 0. With "0 0 16 16" and a size of 32
            // the scale is 2, and the point (8, 8) lands on pixel position (16, 16).
            const double width = box.size() == 4 ? box[2].toDouble() : 16;
            painter.scale(size / width, size / width);
            continue;
        }
        QPainterPath path;
        if (element == u"path") {
            path = pathFrom(a.value("d").toString());
        } else if (element == u"circle") {
            path.addEllipse(QPointF(number(a, "cx"), number(a, "cy")), number(a, "r"),
                            number(a, "r"));
        } else if (element == u"rect") {
            // "rx" serves for both corner radii, so corners are always circular; without it they
            // are square.
            path.addRoundedRect(
                QRectF(number(a, "x"), number(a, "y"), number(a, "width"), number(a, "height")),
                number(a, "rx"), number(a, "rx"));
        } else {
            // Other elements are passed over, but the reader still goes on to their children.
            // Attributes set on a group or on the svg element do not reach the shapes inside.
            continue;
        }
        // A shape without "fill" stays unfilled, whereas standard SVG would fill it black. Several
        // drawings rely on this for plain strokes, so a shape to be filled has to name its fill.
        const QString fillText = a.hasAttribute("fill") ? a.value("fill").toString() : "none";
        const QColor fill = paint(fillText, color);
        const QColor stroke = paint(a.value("stroke").toString(), color);
        // The fill goes first so that the inner half of the stroke stays visible on top of it.
        if (fill.isValid())
            painter.fillPath(path, fill);
        if (stroke.isValid()) {
            // The width is in grid units and grows with the painter's scale: 1.5 becomes 3 pixels
            // in a 32-pixel image of a 16-unit box.
            QPen pen(stroke, number(a, "stroke-width", 1));
            pen.setCapStyle(a.value("stroke-linecap") == u"round" ? Qt::RoundCap : Qt::FlatCap);
            pen.setJoinStyle(a.value("stroke-linejoin") == u"round" ? Qt::RoundJoin
                                                                    : Qt::MiterJoin);
            painter.strokePath(path, pen);
        }
        drew = true;
    }
    // The return value is made before the local painter is destroyed, so painting has to be ended
    // here for the image to leave without an active painter.
    painter.end();
    // An XML error found late also discards the shapes already drawn, so a half-finished picture
    // is never returned.
    if (xml.hasError() || !drew)
        return {};
    return image;
}

// An unknown name gives a null icon. `color` affects only our own drawing; it is not passed on to
// a theme icon.
QIcon Symbols::icon(const QString& name, const QColor& color) {
    const auto found = symbols().find(name);
    if (found == symbols().end())
        return {};
    // A desktop theme's own icon fits the rest of the desktop best; offscreen and on desktops
    // without one, our drawing stands in.
    if (!QIcon::themeName().isEmpty() && QIcon::hasThemeIcon(found->second.theme))
        return QIcon::fromTheme(found->second.theme);
    // The colour is fixed in the pixmaps from here on, so an icon made earlier does not follow a
    // later palette change. Reading the palette needs the application object to exist.
    const QColor ink =
        color.isValid() ? color : QApplication::palette().color(QPalette::WindowText);
    QIcon icon;
    // Each size is drawn afresh from the SVG to keep its edges sharp. Between them QIcon can scale
    // down instead of up: a request for 20 pixels can use the 32-pixel pixmap.
    for (const int size : {16, 32, 64})
        icon.addPixmap(QPixmap::fromImage(drawSVG(found->second.svg, size, ink)));
    return icon;
}

}  // namespace quillmere
