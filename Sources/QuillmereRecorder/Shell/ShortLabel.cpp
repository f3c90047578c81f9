#include "QuillmereRecorder/Shell/ShortLabel.hpp"

#include <QLocale>
#include <QTime>

#include "QuillmereCore/Formatters.hpp"
#include "QuillmereCore/LocalZone.hpp"

namespace quillmere {

std::string shortLabel(Date date, Date now) {
    const auto when = LocalZone::reading(date);
    const auto today = LocalZone::reading(now);
    if (when && today && when->year == today->year && when->month == today->month &&
        when->day == today->day)
        return QLocale()
            .toString(QTime(when->hour, when->minute), QLocale::ShortFormat)
            .toStdString();
    return Formatters::dateTime(date);
}

}  // namespace quillmere
