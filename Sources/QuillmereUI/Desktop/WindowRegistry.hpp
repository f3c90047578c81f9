#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

namespace quillmere {

/// The application's windows by identifier. A single window ("trash", "settings", …) exists at
/// most once: opening it again brings the open one to the front. The window group "main" makes a
/// new window each time, named "main-1", "main-2", …; their names all begin with "main". Every
/// window is deleted when it is closed; closing the last one leaves the process running.
class WindowRegistry : public QObject {
    Q_OBJECT

public:
    struct Scene {
        QString title;
        /// The smallest content size; none when empty.
        QSize minimumSize;
        /// Makes the window's content (or the whole window); it becomes a top-level window.
        std::function<QWidget*()> make;
        /// More than one window may be open (the "main" group).
        bool group = false;
        /// The window takes the size of its content and cannot grow beyond it (a view that fixed
        /// its own size keeps that one).
        bool fitsContent = false;
    };

    explicit WindowRegistry(QObject* parent = nullptr);
    ~WindowRegistry() override;

    /// Adds or replaces the scene `id`.
    void add(const QString& id, Scene scene);
    bool has(const QString& id) const { return scenes_.contains(id); }

    /// Opens the window `id`, or brings the open single window forward; with `activate` the
    /// application comes to the front first. Returns the window, or null for an unknown id.
    QWidget* open(const QString& id, bool activate = false);
    /// The open window `id` (for a group: its first open window), or null.
    QWidget* find(const QString& id) const;
    /// Every open window, in the order they were opened.
    std::vector<QWidget*> windows() const;

    /// Brings the first main window that is visible or minimised forward (restoring it from the
    /// minimised state), or opens a new one when there is none.
    QWidget* showMain();

    /// Shows `window` (restored when minimised) in front; with `activate` it takes the keyboard
    /// and the application comes to the front.
    static void raise(QWidget* window, bool activate = true);

signals:
    void windowOpened(QWidget* window);

private:
    std::map<QString, Scene> scenes_;
    std::vector<QPointer<QWidget>> open_;
    int nextMain_ = 1;
};

}  // namespace quillmere
