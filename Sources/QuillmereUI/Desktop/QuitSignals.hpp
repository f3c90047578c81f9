#pragma once

#include <QObject>

#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace quillmere {

/// Turns SIGTERM, SIGINT and SIGHUP (a logout, Ctrl-C, a closed terminal) into an orderly quit
/// on the main thread, so that the application's quit handlers run and the open chunk is stored.
/// The signal handler only writes the signal's number into a pipe; the read end is watched by
/// the event loop, which calls `onSignal` there. One instance at a time; the previous handlers
/// come back when it goes away.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    /// `onSignal` gets the signal's number; by default it quits the application's event loop.
    /// Throws `std::system_error` when the pipe or a handler cannot be set up, or when another
    /// instance is installed.
    explicit QuitSignals(std::function<void(int)> onSignal = {}, QObject* parent = nullptr);
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;
    ~QuitSignals() override;

    static constexpr int handled[] = {SIGTERM, SIGINT, SIGHUP};

private:
    void readPipe();

    std::function<void(int)> onSignal_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace quillmere
