#include "QuillmereUI/LibraryUpgrade.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProgressDialog>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "QuillmereCore/SQL/Database.hpp"
#include "QuillmereCore/Store/Schema.hpp"

namespace quillmere {

namespace {

constexpr int steps = 1000;

}  // namespace

bool LibraryUpgrade::run(const std::filesystem::path& database) {
    if (!Schema::isBehind(database))
        return true;
    return runWithWindow([database](const std::function<void(double)>& progress) {
        try {
            Database db(database);
            // Another process's upgrade of the same library is waited for, with its progress.
            Schema::migrate(db, progress, Schema::patientUpgradeWait);
        } catch (const std::exception&) {
            // The application's open runs the same upgrade and says what went wrong.
        }
    });
}

bool LibraryUpgrade::runWithWindow(const Work& work, int showAfterMs) {
    std::atomic<int> reached{0};
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        try {
            work([&](double done) {
                reached.store(static_cast<int>(std::lround(std::clamp(done, 0.0, 1.0) * steps)));
            });
        } catch (...) {
            // What failed is found again, and said, by the open that follows.
        }
        ended.store(true);
    });

    QProgressDialog window("ライブラリを新しい形式に更新しています…", QString(), 0, steps);
    window.setWindowTitle("ライブラリの更新");
    window.setCancelButton(nullptr);
    window.setMinimumDuration(showAfterMs);
    window.setAutoClose(false);
    window.setAutoReset(false);
    // Closing the window would not stop the upgrade; it ends by itself.
    window.setWindowFlag(Qt::WindowCloseButtonHint, false);
    window.setValue(0);

    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        window.setValue(reached.load());
        if (ended.load())
            loop.quit();
    });
    poll.start(50);
    // The loop returns early when the application is asked to quit (and returns at once from then
    // on). The upgrade still runs to its end, since stopping it would only undo its transaction,
    // so the window goes on being drawn until then and the caller quits afterwards.
    loop.exec();
    const bool quitAsked = !ended.load();
    while (!ended.load())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    worker.join();
    return !quitAsked;
}

}  // namespace quillmere
