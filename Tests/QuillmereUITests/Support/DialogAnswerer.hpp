#pragma once

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>

#include <string>
#include <vector>

namespace quillmere::testing {

/// Declines every question a control asks while it is alive, and notes its title: a control
/// that asks is a control that acted, and a test must never wait on a modal dialog. A question
/// run in a loop of its own is answered from that loop; one that is only shown (a sheet over
/// its window) is answered at the latest when the answerer ends, however busy the machine.
class DialogAnswerer {
public:
    explicit DialogAnswerer(std::vector<std::string>& titles) : titles_(titles) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start();
    }
    ~DialogAnswerer() { answer(); }
    DialogAnswerer(const DialogAnswerer&) = delete;
    DialogAnswerer& operator=(const DialogAnswerer&) = delete;

private:
    void answer() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(window);
            if (dialog && dialog->isVisible() && dialog->windowModality() != Qt::NonModal) {
                titles_.push_back(dialog->windowTitle().toStdString());
                dialog->reject();
            }
        }
    }

    std::vector<std::string>& titles_;
    QTimer timer_;
};

}  // namespace quillmere::testing
