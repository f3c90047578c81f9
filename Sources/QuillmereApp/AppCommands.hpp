#pragma once

#include <QKeySequence>
#include <QObject>

#include <optional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QMenuBar;

namespace quillmere {

struct ShellContext;

/// The application's menu commands, shared by the menu bar of every main window: about, update
/// check, settings and quit in the application menu; new window, imports and the import status in
/// "ファイル"; the report and request forms (and feedback, when there is an address) in "ヘルプ".
/// Shortcuts work from every window of the application.
class AppCommands : public QObject {
    Q_OBJECT

public:
    /// `feedbackLink`: where "感想を送る…" leads; none: the item is absent.
    AppCommands(ShellContext& context, std::optional<std::string> feedbackLink,
                QObject* parent = nullptr);

    /// Fills `bar` with the three menus.
    void install(QMenuBar* bar);

    QAction* about() const { return about_; }
    QAction* checkForUpdates() const { return updates_; }
    QAction* settings() const { return settings_; }
    QAction* quit() const { return quit_; }
    QAction* newWindow() const { return newWindow_; }
    QAction* importFiles() const { return importFiles_; }
    QAction* importVoiceMemos() const { return voiceMemos_; }
    QAction* importStatus() const { return importStatus_; }
    /// The Help menu's items, in order.
    const std::vector<QAction*>& help() const { return help_; }
    /// Every command, for windows without a menu bar of their own.
    std::vector<QAction*> all() const;

private:
    QAction* add(const QString& text, const QKeySequence& shortcut = {});

    ShellContext& context_;
    QAction* about_;
    QAction* updates_;
    QAction* settings_;
    QAction* quit_;
    QAction* newWindow_;
    QAction* importFiles_;
    QAction* voiceMemos_;
    QAction* importStatus_;
    std::vector<QAction*> help_;
};

}  // namespace quillmere
