/*
 * Turns a kernel timer into a single callback on the Qt event loop. The descriptor becomes
 * readable when the time is up, a notifier parented to the application sees it, and its handler
 * releases both before it runs the work.
 */
#include "QuillmereApp/BootTimer.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include <sys/timerfd.h>
#include <unistd.h>

namespace quillmere {

void afterOnBootClock(double seconds, std::function<void()> work) {
    const double wait = std::max(0.0, seconds);
    const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    // Zero initialisation leaves the repeat interval at zero, so the timer fires once.
    itimerspec deadline{};
    deadline.it_value.tv_sec = static_cast<time_t>(wait);
    // A wait of 2.25 s becomes 2 seconds and 250000000 nanoseconds.
    deadline.it_value.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
    if (deadline.it_value.tv_sec == 0 && deadline.it_value.tv_nsec == 0)
        deadline.it_value.tv_nsec = 1;  // zero would disarm the timer
    if (fd < 0 || ::timerfd_settime(fd, 0, &deadline, nullptr) != 0) {
        if (fd >= 0)
            ::close(fd);
        QTimer::singleShot(static_cast<int>(std::lround(wait * 1000)), QCoreApplication::instance(),
                           std::move(work));
        return;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [notifier, fd, work = std::move(work)] {
                         std::uint64_t expirations = 0;
                         if (::read(fd, &expirations, sizeof expirations) < 0)
                             return;  // not yet due (woken early); keep waiting
                         // Disabled before the close, so it never watches a closed descriptor;
                         // deletion is deferred because this runs inside its own signal.
                         notifier->setEnabled(false);
                         notifier->deleteLater();
                         ::close(fd);
                         work();
                     });
}

}  // namespace quillmere
