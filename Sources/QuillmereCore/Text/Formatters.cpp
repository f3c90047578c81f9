#include "QuillmereCore/Text/Formatters.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>

#include "QuillmereCore/System/LocalZone.hpp"

namespace quillmere::Formatters {

namespace {

// ICU date formats may not be used by two threads at once, so each shared one has a lock. The
// zone is not kept in the format: every call gives it the offset that the library's one local
// zone has at that moment, so a change of the time zone shows at once.
class SharedFormat {
public:
    SharedFormat(const char* pattern, const char* locale) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale where(locale);
        format_ = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                          where, status);
        if (U_FAILURE(status)) {
            format_.reset();
            return;
        }
        auto calendar = std::make_unique<icu::GregorianCalendar>(where, status);
        if (U_SUCCESS(status))
            format_->adoptCalendar(calendar.release());
    }

    std::string format(Date date) {
        const auto local = LocalZone::reading(date);
        if (!format_ || !local)
            return {};
        const icu::SimpleTimeZone zone(static_cast<int32_t>(local->offsetSeconds * 1000),
                                       icu::UnicodeString("Local"));
        icu::UnicodeString text;
        {
            std::lock_guard guard(lock_);
            format_->setTimeZone(zone);
            format_->format(static_cast<UDate>(date.secondsSince1970 * 1000.0), text);
        }
        std::string out;
        text.toUTF8String(out);
        return out;
    }

private:
    std::mutex lock_;
    std::unique_ptr<icu::SimpleDateFormat> format_;
};

// Values this large are never real durations; clamping keeps the integer arithmetic defined.
constexpr double largestSeconds = 9.0e18;

std::int64_t clampedSeconds(double value) {
    if (!(value > 0))
        return 0;  // negatives and NaN
    if (value >= largestSeconds)
        return static_cast<std::int64_t>(largestSeconds);
    return static_cast<std::int64_t>(value);
}

std::string number(std::int64_t n) { return std::to_string(n); }

}  // namespace

std::string dateTime(Date date) {
    static SharedFormat format("yyyy/MM/dd(EEE) HH:mm", "ja_JP");
    return format.format(date);
}

std::string iso(Date date) {
    static SharedFormat format("yyyy-MM-dd'T'HH:mm:ssXXX", "en_US_POSIX");
    return format.format(date);
}

std::string duration(double seconds) {
    const std::int64_t s = clampedSeconds(std::round(seconds));
    if (s >= 3600)
        return number(s / 3600) + "時間" + number((s % 3600) / 60) + "分";
    if (s >= 60)
        return number(s / 60) + "分";
    return number(s) + "秒";
}

std::string clock(double seconds) {
    const std::int64_t t = clampedSeconds(std::floor(seconds));
    const long long h = t / 3600, m = (t - 3600 * h) / 60, s = t % 60;
    char text[64];
    if (t < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", m, s);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, s);
    }
    return text;
}

}  // namespace quillmere::Formatters
