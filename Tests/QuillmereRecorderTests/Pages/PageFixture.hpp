#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorderTests/Fakes/RecorderModelHarness.hpp"

namespace quillmere::testing {

/// A recorder model on the harness and the context a page is given: hello answers are recorded
/// (and fail unless the test lets them through), opened web addresses are kept.
struct PageFixture {
    RecorderModelHarness harness;
    std::vector<std::string> hellos;
    /// Answers hello when set; otherwise hello fails with "応答がありません".
    std::function<Card(const std::string& url)> answer;
    std::vector<std::string> opened;
    std::shared_ptr<RecorderModel> model;
    std::unique_ptr<RecorderContext> context;

    RecorderEnvironment environment() {
        RecorderEnvironment e = harness.environment();
        e.hello = [this](const std::string& url, double) -> Card {
            hellos.push_back(url);
            if (answer)
                return answer(url);
            throw std::runtime_error("応答がありません");
        };
        return e;
    }

    RecorderModel& make(RecorderEnvironment e) {
        model = RecorderModel::create(std::move(e));
        context.reset(new RecorderContext{*model, {}, {}, {}, {}, [this](const std::string& url) {
                                              opened.push_back(url);
                                              return true;
                                          }});
        pump();
        return *model;
    }
    RecorderModel& make() { return make(environment()); }

    void pump() {
        QApplication::processEvents();
        harness.main->pump();
        QApplication::processEvents();
    }
    bool pumpUntil(const std::function<bool()>& done) {
        return harness.main->pumpUntil([&] {
            QApplication::processEvents();
            return done();
        });
    }
};

/// The shown texts of every label under `root`, in tree order.
inline std::vector<std::string> shownTexts(const QWidget& root) {
    std::vector<std::string> texts;
    for (const QLabel* label : root.findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty())
            texts.push_back(label->text().toStdString());
    return texts;
}

/// Whether some shown label under `root` holds `text` exactly.
inline bool shows(const QWidget& root, const std::string& text) {
    for (const auto& shown : shownTexts(root))
        if (shown == text)
            return true;
    return false;
}

/// The shown buttons under `root` with this text.
inline std::vector<QAbstractButton*> buttons(const QWidget& root, const std::string& text) {
    std::vector<QAbstractButton*> found;
    for (QAbstractButton* button : root.findChildren<QAbstractButton*>())
        if (button->isVisible() && button->text().toStdString() == text)
            found.push_back(button);
    return found;
}

}  // namespace quillmere::testing
