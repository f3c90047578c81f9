#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"

namespace quillmere::testing {

/// A recorder model on a temporary data root with the window actions and the privacy links
/// recorded, for the main window and its pages.
struct WindowFixture {
    RecorderModelHarness harness;
    std::shared_ptr<RecorderModel> model;
    std::unique_ptr<RecorderContext> context;

    std::vector<QString> opened;
    int activations = 0;
    std::vector<std::string> privacy;
    /// Whether the desktop has a settings tool for an anchor; empty: every anchor has one.
    std::function<bool(const std::string& anchor)> canOpenPrivacy;
    /// Why a refused microphone is refused.
    MicProblem micProblem = MicProblem::unknown;

    /// Makes the model; `beforeStart` runs after the capture engine exists and before the
    /// model's first posted work (the start of recording) runs.
    RecorderModel& make(const std::function<void()>& beforeStart = {}) {
        RecorderEnvironment environment = harness.environment();
        environment.openPrivacy = [this](const std::string& anchor) { privacy.push_back(anchor); };
        environment.canOpenPrivacy = canOpenPrivacy;
        environment.micProblem = [this] { return micProblem; };
        model = RecorderModel::create(std::move(environment));
        if (beforeStart)
            beforeStart();
        context = std::make_unique<RecorderContext>(RecorderContext{
            *model,
            [this](const QString& id) { opened.push_back(id); },
            [](const QString&) {},
            [this] { ++activations; },
            [] {},
            [](const std::string&) { return false; },
        });
        drain();
        return *model;
    }

    /// Runs the model's posted work and the views' deferred deletions.
    void drain() {
        harness.main->pump();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }

    /// One send cycle whose snapshot `shape` changes.
    void cycle(std::function<void(Sender::Status&)> shape) {
        harness.shapeStatus = std::move(shape);
        model->tick();
        drain();
    }
};

/// The text of the label named `name` under `root`; empty when there is none.
inline std::string labelText(const QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(name);
    return label ? label->text().toStdString() : std::string();
}

/// The texts of every label named `name` under `root`, in order.
inline std::vector<std::string> labelTexts(const QWidget& root, const char* name) {
    std::vector<std::string> texts;
    for (auto* label : root.findChildren<QLabel*>(name))
        texts.push_back(label->text().toStdString());
    return texts;
}

inline QAbstractButton* buttonNamed(const QWidget& root, const char* name) {
    return root.findChild<QAbstractButton*>(name);
}

}  // namespace quillmere::testing
