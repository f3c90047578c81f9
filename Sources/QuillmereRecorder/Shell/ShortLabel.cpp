#include "QuillmereRecorder/Shell/ShortLabel.hpp"

#include <QLocale>
#include <QRegularExpression>
#include <QTime>

#include "QuillmereCore/System/LocalZone.hpp"
#include "QuillmereCore/Text/Formatters.hpp"

namespace quillmere {

std::string shortLabel(Date date, Date now) {
    const auto when = LocalZone::reading(date);
    const auto today = LocalZone::reading(now);
    if (when && today && when->year == today->year && when->month == today->month &&
        when->day == today->day) {
        // Hours and minutes only: some locales' short form (the C locale's among them) also
        // carries seconds.
        QString format = QLocale().timeFormat(QLocale::ShortFormat);
        format.remove(QRegularExpression("[:.]?s+"));
        return QLocale().toString(QTime(when->hour, when->minute), format).toStdString();
    }
    return Formatters::dateTime(date);
}

}  // namespace quillmere
