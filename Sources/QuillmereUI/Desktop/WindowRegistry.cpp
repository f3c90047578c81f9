#include "QuillmereUI/Desktop/WindowRegistry.hpp"

#include <QApplication>
#include <QEvent>
#include <QLayout>

#include <algorithm>

namespace quillmere {

namespace {

/// Keeps a window's least size at its scene's, or at what its content needs where that is more
/// (a column shown later, a longer text): a window the user can make smaller than its content
/// squeezes controls or cuts them off.
class LeastSize : public QObject {
public:
    LeastSize(QWidget* window, QSize scene) : QObject(window), window_(window), scene_(scene) {
        window->installEventFilter(this);
        apply();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ &&
            (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
            apply();
        return QObject::eventFilter(watched, event);
    }

private:
    void apply() {
        const QSize need = scene_.expandedTo(window_->minimumSizeHint());
        if (need != window_->minimumSize())
            window_->setMinimumSize(need);
    }

    QWidget* window_;
    QSize scene_;
};

}  // namespace

WindowRegistry::WindowRegistry(QObject* parent) : QObject(parent) {
    // Receiving, the pipeline and the tray go on with no window open.
    QApplication::setQuitOnLastWindowClosed(false);
}

WindowRegistry::~WindowRegistry() {
    for (const auto& window : open_)
        if (window)
            delete window.data();
}

void WindowRegistry::add(const QString& id, Scene scene) { scenes_[id] = std::move(scene); }

void WindowRegistry::raise(QWidget* window, bool activate) {
    if (!window)
        return;
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    // Without `activate` the window takes the keyboard only while the application is in front.
    if (activate || QApplication::activeWindow())
        window->activateWindow();
}

QWidget* WindowRegistry::find(const QString& id) const {
    for (const auto& window : open_) {
        if (!window)
            continue;
        const QString name = window->objectName();
        if (name == id || name.startsWith(id + "-"))
            return window;
    }
    return nullptr;
}

std::vector<QWidget*> WindowRegistry::windows() const {
    std::vector<QWidget*> result;
    for (const auto& window : open_)
        if (window)
            result.push_back(window);
    return result;
}

QWidget* WindowRegistry::open(const QString& id, bool activate) {
    const auto found = scenes_.find(id);
    if (found == scenes_.end())
        return nullptr;
    const Scene& scene = found->second;
    if (!scene.group) {
        if (QWidget* window = find(id)) {
            raise(window, activate);
            return window;
        }
    }
    QWidget* window = scene.make();
    if (!window)
        return nullptr;
    window->setParent(nullptr, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(scene.group ? id + "-" + QString::number(nextMain_++) : id);
    if (!scene.title.isEmpty())
        window->setWindowTitle(scene.title);
    if (scene.minimumSize.isValid())
        new LeastSize(window, scene.minimumSize);
    // A view that fixed its own size keeps it: a layout constraint would shrink it to what its
    // rows ask for and cut off what they hold at the right.
    const bool fixedByItself = window->minimumSize() == window->maximumSize();
    if (scene.fitsContent && !fixedByItself) {
        if (window->layout())
            window->layout()->setSizeConstraint(QLayout::SetFixedSize);
        else
            window->setFixedSize(window->sizeHint());
    }
    open_.erase(std::remove_if(open_.begin(), open_.end(), [](const auto& w) { return !w; }),
                open_.end());
    open_.emplace_back(window);
    raise(window, activate);
    emit windowOpened(window);
    return window;
}

QWidget* WindowRegistry::showMain() {
    for (const auto& window : open_) {
        if (!window || !window->objectName().startsWith("main"))
            continue;
        if (window->isVisible() || window->isMinimized()) {
            raise(window, true);
            return window;
        }
    }
    return open("main", true);
}

}  // namespace quillmere
