/*
 * Paints a round badge with a white glyph at six pixel sizes into one QIcon, the symbol name
 * choosing both the SVG and the fill colour.
 */
#include "QuillmereUI/Widgets/TrayPicture.hpp"

#include <QImage>
#include <QPainter>
#include <QPixmap>

#include "QuillmereUI/Widgets/SettingsSymbols.hpp"
#include "QuillmereUI/Widgets/Symbols.hpp"

namespace quillmere {

QColor trayTint(const QString& symbol) {
    if (symbol.startsWith("exclamationmark") || symbol.startsWith("record") ||
        symbol.startsWith("waveform"))
        return QColor(0xd7, 0x26, 0x1e);
    return QColor(0x24, 0x63, 0xd0);
}

QIcon trayPicture(const QString& symbol) {
    const QString svg = settingsSVG(symbol);
    const QColor tint = trayTint(symbol);
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // A thin light rim keeps the badge's edge on a panel of the same colour.
        painter.setPen(QPen(QColor(255, 255, 255, 200), std::max(1.0, size / 16.0)));
        painter.setBrush(tint);
        // Half the pen width, since the stroke straddles the outline: at 64 the pen is 4, the
        // inset 2 and the ellipse 60 across, so nothing is clipped.
        const qreal rim = std::max(1.0, size / 16.0) / 2;
        painter.drawEllipse(QRectF(rim, rim, size - 2 * rim, size - 2 * rim));
        // Rounds down: 22 gives a 13 pixel glyph at offset 4, the spare pixel falling right and
        // below.
        const int glyph = size * 5 / 8;
        const QImage drawn = Symbols::drawSVG(svg, glyph, Qt::white);
        painter.drawImage(QPoint((size - glyph) / 2, (size - glyph) / 2), drawn);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

}  // namespace quillmere
