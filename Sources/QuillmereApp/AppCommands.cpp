/*
 * Creates one set of actions in the constructor and shares it between any number of menu bars, so
 * an item's state and shortcut are the same in each. Handlers work through the `ShellContext`,
 * which is held by reference and must outlive this object: window commands go to `openWindow` by
 * id, import commands to optional hooks, the update check and the feedback link to the model.
 */
#include "QuillmereApp/AppCommands.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>

#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/ShellContext.hpp"
#include "QuillmereSupport/AppUpdater.hpp"

namespace quillmere {

AppCommands::AppCommands(ShellContext& context, std::optional<std::string> feedbackLink,
                         QObject* parent)
    : QObject(parent), context_(context) {
    // The returned handler keeps the bare `id` pointer, not a copy of the text, so `open` must be
    // given string literals.
    const auto open = [this](const char* id, bool activate) {
        return [this, id, activate] { context_.openWindow(id, activate); };
    };
    about_ = add("Quillmere について");
    connect(about_, &QAction::triggered, this, open("about", false));
    updates_ = add("アップデートを確認…");
    // Read once, so the model's updater must exist before the commands are made; nothing in this
    // class changes the state afterwards.
    updates_->setEnabled(context_.model.updater().isAvailable());
    connect(updates_, &QAction::triggered, this,
            [this] { context_.model.updater().checkForUpdates(); });
    settings_ = add("設定…", QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // Without this, Qt on macOS may recognise the item by its text and move it; `NoRole` keeps it
    // where `install` puts it.
    settings_->setMenuRole(QAction::NoRole);
    connect(settings_, &QAction::triggered, this, open("settings", true));
    quit_ = add("Quillmere を終了", QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Queued, so the handler of the click or shortcut returns to the event loop before the
    // application starts to quit.
    connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    newWindow_ = add("新しいウインドウ", QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(newWindow_, &QAction::triggered, this, open("main", true));
    importFiles_ = add("音声ファイルを取り込む…", QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(importFiles_, &QAction::triggered, this, [this] {
        // Calling an empty `std::function` throws, so without a hook the command does nothing. The
        // active window is looked up at the click and can be null.
        if (context_.hooks.chooseFiles)
            context_.hooks.chooseFiles(context_.model, QApplication::activeWindow());
    });
    voiceMemos_ = add("ボイスメモから取り込む");
    connect(voiceMemos_, &QAction::triggered, this, [this] {
        if (context_.hooks.importVoiceMemos)
            context_.hooks.importVoiceMemos(context_.model);
    });
    importStatus_ = add("取り込みと処理の状況", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I));
    connect(importStatus_, &QAction::triggered, this, open("import", false));

    QAction* report = add("不具合を報告…");
    connect(report, &QAction::triggered, this, open("report", true));
    QAction* feature = add("機能をリクエスト…");
    connect(feature, &QAction::triggered, this, open("feature", true));
    // This order is the order in the menu; `install` and `all` both read the list.
    help_ = {report, feature};
    if (feedbackLink) {
        QAction* feedback = add("感想を送る…");
        const std::string link = *feedbackLink;
        // Through the model's opener, like every other web link of the application.
        connect(feedback, &QAction::triggered, this,
                [this, link] { context_.model.openLink(link); });
        help_.push_back(feedback);
    }
}

QAction* AppCommands::add(const QString& text, const QKeySequence& shortcut) {
    // The parent owns the action, so it lives as long as the commands and not as long as a menu
    // showing it.
    auto* action = new QAction(text, this);
    if (!shortcut.isEmpty()) {
        action->setShortcut(shortcut);
        // The shortcuts answer in every window of the application, not only in main windows.
        action->setShortcutContext(Qt::ApplicationShortcut);
    }
    return action;
}

std::vector<QAction*> AppCommands::all() const {
    // A new command must be added here as well as in `install`, or windows without a menu bar miss
    // it. The list has 10 actions, or 11 with the feedback item.
    std::vector<QAction*> actions = {about_,     updates_,     settings_,   quit_,
                                     newWindow_, importFiles_, voiceMemos_, importStatus_};
    actions.insert(actions.end(), help_.begin(), help_.end());
    return actions;
}

void AppCommands::install(QMenuBar* bar) {
    // The bar owns the menus made here, while the actions stay with this object, so closing one
    // window leaves the others' items intact. A second call on the same bar would append three
    // more menus.
    QMenu* app = bar->addMenu("Quillmere");
    app->addAction(about_);
    app->addAction(updates_);
    app->addSeparator();
    app->addAction(settings_);
    app->addSeparator();
    app->addAction(quit_);

    QMenu* file = bar->addMenu("ファイル");
    file->addAction(newWindow_);
    file->addSeparator();
    file->addAction(importFiles_);
    file->addAction(voiceMemos_);
    file->addSeparator();
    file->addAction(importStatus_);

    QMenu* help = bar->addMenu("ヘルプ");
    for (QAction* action : help_)
        help->addAction(action);
}

}  // namespace quillmere
