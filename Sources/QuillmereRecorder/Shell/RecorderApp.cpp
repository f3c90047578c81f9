#include "QuillmereRecorder/Shell/RecorderApp.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereRecorder/Headless.hpp"
#include "QuillmereRecorder/Shell/MenuContent.hpp"
#include "QuillmereRecorder/Shell/RecorderContext.hpp"
#include "QuillmereRecorder/Shell/RecorderInstance.hpp"
#include "QuillmereRecorder/Shell/RecorderPageInfo.hpp"
#include "QuillmereRecorder/Shell/RecorderWindow.hpp"
#include "QuillmereRecorder/Shell/WelcomeView.hpp"
#include "QuillmereSupport/AppInfo.hpp"
#include "QuillmereSupport/ProblemReporter.hpp"
#include "QuillmereUI/Desktop/BrowserLinks.hpp"
#include "QuillmereUI/Desktop/DesktopSession.hpp"
#include "QuillmereUI/Desktop/DesktopTrayWatch.hpp"
#include "QuillmereUI/Desktop/QtMainExecutor.hpp"
#include "QuillmereUI/Desktop/QuitSignals.hpp"
#include "QuillmereUI/Desktop/SplitViewRepair.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Desktop/WindowRegistry.hpp"
#include "QuillmereUI/LibraryUpgrade.hpp"
#include "QuillmereUI/ReportProblemView.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Widgets/ButtonAccessible.hpp"
#include "QuillmereUI/Widgets/FieldStyle.hpp"

namespace quillmere {

namespace {

constexpr std::string_view conversationsPrefix = "conversations=";
const QString browserTitle = QStringLiteral("会話");
const QString browserEmptyDetail = QStringLiteral("上の検索欄で、届いた会話を横断して探せます");

/// Gives every single-line field of `window` the shared field style.
QWidget* styledFields(QWidget* window) {
    for (QLineEdit* field : window->findChildren<QLineEdit*>())
        InputFieldStyle::apply(*field);
    return window;
}

/// Reloads the browser each time its window is shown, so that conversations mirrored while it
/// was hidden appear.
class ReloadOnShow : public QObject {
public:
    ReloadOnShow(ConversationBrowser& browser, QObject* parent)
        : QObject(parent), browser_(browser) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            browser_.reload();
        return QObject::eventFilter(watched, event);
    }

private:
    ConversationBrowser& browser_;
};

bool installedCopy() { return AppInfo::load(AppInfo::besideProgram()).id().has_value(); }

}  // namespace

RecorderApp::ActivationPolicy RecorderApp::decidePolicy(bool installed, bool clickRequested) {
    if (!installed && !clickRequested)
        return ActivationPolicy::accessory;
    return ActivationPolicy::regular;
}

RecorderApp::Hook RecorderApp::hookOf(std::string_view name) {
    if (name == "main")
        return Hook::main;
    if (name.starts_with(conversationsPrefix))
        return Hook::conversations;
    return Hook::none;
}

std::optional<std::int64_t> RecorderApp::selectionOf(std::string_view name) {
    if (!name.starts_with(conversationsPrefix))
        return std::nullopt;
    std::string_view rest = name.substr(conversationsPrefix.size());
    if (rest.starts_with('+'))
        rest.remove_prefix(1);
    if (rest.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end != rest.data() + rest.size())
        return std::nullopt;
    return value;
}

QString RecorderApp::pageReport(std::optional<RecorderPage> page) {
    return QStringLiteral("頁 ") +
           (page ? QString::fromStdString(std::string(toRaw(*page))) : "なし");
}

RecorderApp::RecorderApp(Options options) : options_(std::move(options)) {
    if (!options_.installed)
        options_.installed = installedCopy;
    if (!options_.openURL)
        options_.openURL = [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); };
    if (!options_.quit)
        options_.quit = [] { QCoreApplication::quit(); };
    defaults_ = options_.defaults ? options_.defaults : &UserDefaults::standard();

    // Before any window exists: a stored column frame taller than every screen would open a
    // window taller than the screen.
    std::vector<double> heights;
    for (const QScreen* screen : QGuiApplication::screens())
        heights.push_back(screen->geometry().height());
    discardBrokenSplitViewFrames(*defaults_, heights);
    // A switch turned by a screen reader acts as a click does.
    ButtonAccessible::install();

    trayWatch_ = options_.trayWatch;
    if (!trayWatch_) {
        ownTrayWatch_ = std::make_unique<DesktopTrayWatch>();
        trayWatch_ = ownTrayWatch_.get();
    }

    RecorderEnvironment environment = std::move(options_.environment);
    if (!environment.main)
        environment.main = std::make_shared<QtMainExecutor>();
    environment.snapshot = options_.snapshot.has_value();
    model_ = RecorderModel::create(std::move(environment));

    windows_ = std::make_unique<WindowRegistry>();
    context_ = std::unique_ptr<RecorderContext>(new RecorderContext{
        *model_, [this](const QString& id) { windows_->open(id, true); },
        [this](const QString& id) {
            if (QWidget* window = windows_->find(id))
                window->close();
        },
        [this] {
            const auto open = windows_->windows();
            if (!open.empty())
                WindowRegistry::raise(open.back());
        },
        [this] { options_.quit(); },
        [this](const std::string& url) {
            return isBrowserURL(url) && options_.openURL(QString::fromStdString(url));
        },
        [this] { return hasTray(); }});
    registerScenes();

    if (!options_.snapshot && options_.menu)
        menu_ = std::make_unique<MenuContent>(*context_, nullptr, trayWatch_);
    trayWait_ = new QTimer(this);
    trayWait_->setSingleShot(true);
    connect(trayWait_, &QTimer::timeout, this, &RecorderApp::trayWaitOver);
    // After the menu's own answer, so that its icon is there when the tray is asked about.
    connect(trayWatch_, &TrayWatch::availabilityChanged, this, [this](bool available) {
        if (available)
            trayCame();
    });
    if (!options_.snapshot)
        connect(windows_.get(), &WindowRegistry::windowOpened, this, [this](QWidget* window) {
            // Looked at once the window is gone from the registry.
            connect(window, &QObject::destroyed, this, &RecorderApp::lastWindowClosed,
                    Qt::QueuedConnection);
        });
}

RecorderApp::~RecorderApp() {
    terminate();
    menu_.reset();
    windows_.reset();
    ownTrayWatch_.reset();
}

void RecorderApp::registerScenes() {
    WindowRegistry& windows = *windows_;
    RecorderContext& context = *context_;
    windows.add("welcome",
                {"はじめに", {}, [&context] { return new WelcomeView(context); }, false, true});
    windows.add("main", {"Quillmere Recorder", QSize(780, 560),
                         [&context] { return styledFields(new RecorderWindow(context)); }});
    if (ProblemReporter* reporter = model_->reporter()) {
        RecorderModel* model = model_.get();
        windows.add("report", {"不具合を報告", {}, [reporter, model] {
                                   return styledFields(new ReportProblemView(
                                       *reporter, ReportProblemView::Mode::problem,
                                       [model] { return model->problemState(); }));
                               }});
        windows.add("feature", {"機能をリクエスト", {}, [reporter] {
                                    return styledFields(new ReportProblemView(
                                        *reporter, ReportProblemView::Mode::feature,
                                        [] { return std::map<std::string, std::string>(); }));
                                }});
    }
    windows.add("conversations", {browserTitle, QSize(900, 560), [this] {
                                      ConversationBrowser& browser = model_->browser();
                                      auto* view = new ConversationBrowserView(
                                          browser, *defaults_, browserTitle, browserEmptyDetail);
                                      view->installEventFilter(new ReloadOnShow(browser, view));
                                      view->resize(1100, 700);
                                      return styledFields(view);
                                  }});
}

void RecorderApp::launch() {
    policy_ = decidePolicy(options_.installed(), std::getenv("QUILLMERE_CLICK") != nullptr);
    if (options_.snapshot && hookOf(options_.snapshot->name) != Hook::none) {
        serveSnapshot(*options_.snapshot);
        return;
    }
    // A session's programs and its panel start together: without a tray yet, the recorder
    // waits for it rather than putting a window up that the tray would have made needless.
    if (!hasTray())
        trayWait_->start(options_.trayWait);
    if (!model_->consentGiven())
        windows_->open("welcome", true);
    if (const ProblemReporter* reporter = model_->reporter();
        reporter && !reporter->pending().empty())
        windows_->open("report", true);
}

void RecorderApp::showMainWindow() { windows_->open("main", true); }

void RecorderApp::serveSnapshot(const SnapshotRenderer::Request& request) {
    const QString output = QString::fromStdString(request.output);
    if (hookOf(request.name) == Hook::main) {
        RecorderModel* model = model_.get();
        SnapshotRenderer::render(new RecorderWindow(*context_), QSize(900, 600), output, 3,
                                 [model] { return pageReport(model->page()); });
        return;
    }
    ConversationBrowser& browser = model_->browser();
    browser.reload();
    browser.setSelection(selectionOf(request.name));
    auto* view = new ConversationBrowserView(browser, *defaults_, browserTitle, QString());
    SnapshotRenderer::render(view, QSize(1500, 900), output, 3,
                             [this] { return conversationsReport(); });
}

QString RecorderApp::conversationsReport() const {
    const ConversationBrowser& browser = model_->browser();
    QString text = "選択 ";
    text += browser.selection() ? QString::number(*browser.selection()) : "なし";
    text += "・key ";
    const QWidget* key = QApplication::activeWindow();
    text += key ? key->windowTitle() : "なし";
    text += "・active ";
    text += QGuiApplication::applicationState() == Qt::ApplicationActive ? "true" : "false";
    text += "・会話 " + QString::number(browser.conversations().size());
    text += "・窓 [";
    bool first = true;
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = window->windowType();
        if (type != Qt::Window && type != Qt::Dialog)
            continue;
        if (!first)
            text += ", ";
        first = false;
        text += "\"" + window->windowTitle() + "\"";
        if (!window->isVisible())
            text += "(隠)";
    }
    text += "]・方針 " + QString::number(static_cast<int>(policy_));
    return text;
}

void RecorderApp::terminate() {
    if (terminated_)
        return;
    terminated_ = true;
    if (CaptureEngine* engine = model_ ? model_->recorder() : nullptr)
        engine->stop();
}

bool RecorderApp::hasTray() const {
    if (menu_)
        return menu_->tray() != nullptr;
    return trayWatch_->available();
}

bool RecorderApp::waitingForTray() const { return trayWait_->isActive(); }

void RecorderApp::trayCame() { trayWait_->stop(); }

void RecorderApp::trayWaitOver() {
    // No tray came: a desktop without one would leave a recording recorder with nothing on
    // screen. A window already up (the welcome) is the way in as it is.
    if (hasTray() || !windows_->windows().empty())
        return;
    windows_->open("main", true);
}

void RecorderApp::lastWindowClosed() {
    // With a tray the recorder goes on behind its icon, and a recording goes on with or without
    // one: closing a window is no way to stop it. While the tray may still come, the recorder
    // waits for it. Otherwise nothing would be left to reach it, so the last window's close
    // ends it in order.
    if (quitAsked_ || !windows_->windows().empty() || hasTray() || waitingForTray() ||
        model_->state() == RecorderModel::State::recording)
        return;
    quitAsked_ = true;
    options_.quit();
}

int RecorderApp::main(int argc, char** argv) {
    if (const auto line = DesktopSession::missingLine("quillmere-recorder")) {
        std::fprintf(stderr, "%s\n", line->c_str());
        return DesktopSession::exitStatus;
    }
    QApplication application(argc, argv);
    // Qt has taken its own options ("-platform", "-style", …) out by now; the application takes
    // no others, and one it does not know is refused rather than started past.
    if (const QStringList arguments = QApplication::arguments(); arguments.size() > 1) {
        std::fputs(Headless::refusal(arguments[1].toStdString()).c_str(), stderr);
        return 2;
    }
    QApplication::setApplicationName("Quillmere Recorder");
    QApplication::setOrganizationName("Quillmere");
    QApplication::setApplicationDisplayName("Quillmere Recorder");
    QGuiApplication::setDesktopFileName("quillmere-recorder");

    std::unique_ptr<QuitSignals> quitSignals;
    try {
        quitSignals = std::make_unique<QuitSignals>();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillmere-recorder: %s\n", error.what());
    }

    Options options;
    options.snapshot = SnapshotRenderer::request();
    // Before the model exists: a second recorder on the same data root would start a second
    // capture and send loop over the first one's files.
    std::unique_ptr<RecorderInstance> instance;
    if (!options.snapshot) {
        instance = std::make_unique<RecorderInstance>(
            RecorderInstance::socketPaths(AppPaths::recorder().root));
        if (instance->start() == RecorderInstance::Role::handedOver)
            return 0;
        if (!LibraryUpgrade::run(AppPaths::recorder().database()))
            return 0;
    }
    RecorderApp app(std::move(options));
    if (instance)
        instance->onHandOver = [&app] { app.showMainWindow(); };
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &app, &RecorderApp::terminate);
    app.launch();
    const int status = QApplication::exec();
    app.terminate();
    return status;
}

}  // namespace quillmere
