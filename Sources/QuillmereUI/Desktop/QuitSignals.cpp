/*
 * Carries Unix signals into the Qt event loop through a non-blocking pipe. The constructor
 * publishes the write end in signalPipe before it installs writeSignal, which sends each signal's
 * number as one byte. The notifier on the read end then wakes readPipe, which calls the callback
 * outside signal context. The destructor undoes this, starting with the handlers.
 */
#include "QuillmereUI/Desktop/QuitSignals.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace quillmere {
namespace {

std::atomic<int> signalPipe{-1};

// Runs in signal context, so it does no more than load the descriptor and write. errno is put back
// because the interrupted code may be about to read it.
extern "C" void writeSignal(int number) {
    const int saved = errno;
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        // A full pipe already holds a quit request; losing this one changes nothing.
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

struct QuitSignals::Saved {
    struct sigaction previous[std::size(QuitSignals::handled)]{};
};

QuitSignals::QuitSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent),
      onSignal_(onSignal ? std::move(onSignal) : [](int) { QCoreApplication::quit(); }),
      saved_(std::make_unique<Saved>()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    int expected = -1;
    // The swap succeeds only while signalPipe is -1, which is how a second instance is refused.
    // The destructor won't run after a throw, so the pipe is closed here.
    if (!signalPipe.compare_exchange_strong(expected, writeEnd_)) {
        ::close(readEnd_);
        ::close(writeEnd_);
        throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy),
                                "quit signals already installed");
    }
    notifier_ = std::make_unique<QSocketNotifier>(readEnd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readPipe(); });

    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(handled); ++i) {
        if (::sigaction(handled[i], &action, &saved_->previous[i]) != 0) {
            const int error = errno;
            // Only the handlers before i were replaced. If the third fails, the first two get
            // their previous actions back.
            for (std::size_t j = 0; j < i; ++j)
                ::sigaction(handled[j], &saved_->previous[j], nullptr);
            signalPipe = -1;
            notifier_.reset();
            ::close(readEnd_);
            ::close(writeEnd_);
            throw std::system_error(error, std::generic_category(), "sigaction");
        }
    }
}

QuitSignals::~QuitSignals() {
    for (std::size_t i = 0; i < std::size(handled); ++i)
        ::sigaction(handled[i], &saved_->previous[i], nullptr);
    // Back to -1, so that a later instance can install itself.
    signalPipe = -1;
    notifier_.reset();
    ::close(readEnd_);
    ::close(writeEnd_);
}

void QuitSignals::readPipe() {
    unsigned char bytes[16];
    for (;;) {
        const auto count = ::read(readEnd_, bytes, sizeof bytes);
        // The read end is non-blocking: once drained, read gives -1 and the loop ends instead of
        // stalling the event loop.
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i)
            onSignal_(bytes[i]);
    }
}

}  // namespace quillmere
