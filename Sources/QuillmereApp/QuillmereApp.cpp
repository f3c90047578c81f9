/*
 * Puts the desktop application together and runs it. `main` answers or refuses the command line,
 * settles whether this is a snapshot run, hands its links to an instance already running, and
 * upgrades the library before it builds the application object. The constructor creates the model,
 * the window registry, the shell context, the commands and the tray menu, in an order where later
 * parts can use earlier ones. `launch` then opens the main window or draws the snapshot, and
 * `receive` handles what later processes send.
 */
#include "QuillmereApp/QuillmereApp.hpp"

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>

#include <cstdio>
#include <exception>

#include "QuillmereApp/AppCommands.hpp"
#include "QuillmereApp/AppModel.hpp"
#include "QuillmereApp/LocalRecording.hpp"
#include "QuillmereApp/TrayMenu.hpp"
#include "QuillmereApp/Views/AboutView.hpp"
#include "QuillmereApp/Views/ContentView.hpp"
#include "QuillmereApp/Views/TrashView.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmereCore/System/Product.hpp"
#include "QuillmereSupport/AppUpdater.hpp"
#include "QuillmereUI/Desktop/DesktopSession.hpp"
#include "QuillmereUI/Desktop/DesktopTrayWatch.hpp"
#include "QuillmereUI/Desktop/QtMainExecutor.hpp"
#include "QuillmereUI/Desktop/QuitSignals.hpp"
#include "QuillmereUI/Desktop/SplitViewRepair.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Desktop/WindowRegistry.hpp"
#include "QuillmereUI/InterfaceLanguage.hpp"
#include "QuillmereUI/LibraryUpgrade.hpp"
#include "QuillmereUI/ReportProblemView.hpp"
#include "QuillmereUI/SingleInstance.hpp"
#include "QuillmereUI/Widgets/ButtonAccessible.hpp"

namespace quillmere {

QuillmereApp::QuillmereApp(Options options, std::optional<Snapshot::Request> snapshot)
    : options_(std::move(options)), snapshot_(std::move(snapshot)) {
    UserDefaults* defaults = options_.defaults;
    if (!defaults)
        defaults = &UserDefaults::standard();
    // A switch turned by a screen reader acts as a click does.
    ButtonAccessible::install();
    // Done before any window is created, so that a discarded frame cannot be restored into one.
    // The lambda is called on the spot and yields the heights of the screens connected now. A
    // snapshot leaves the stored frames alone.
    if (!snapshot_)
        discardBrokenSplitViewFrames(*defaults, [] {
            std::vector<double> heights;
            for (const QScreen* screen : QGuiApplication::screens())
                heights.push_back(screen->geometry().height());
            return heights;
        }());

    // A copy, so that filling in the executor and switching the services off leaves `options_` as
    // it was given.
    AppEnvironment environment = options_.environment;
    if (!environment.main)
        environment.main = std::make_shared<QtMainExecutor>();
    // A snapshot draws the library as it is: no port is bound, nothing is recorded or watched.
    if (snapshot_)
        environment.services = false;
    model_ = AppModel::create(std::move(environment));

    windows_ = std::make_unique<WindowRegistry>();
    // The values are positional and must follow the order `ShellContext` expects: model, defaults,
    // window opener, link handler set-up, hooks. The callbacks capture `this`, so the context must
    // not be used after this object is gone.
    context_ = std::unique_ptr<ShellContext>(new ShellContext{
        *model_, *defaults,
        [this](const QString& id, bool activate) { windows_->open(id, activate); },
        [this] {
            // The action holds the model, not the window, so links keep working after every
            // main window was closed.
            AppModel* model = model_.get();
            delegate_.setOnURL([model](const std::string& url) { model->handle(url); });
        },
        options_.hooks});
    commands_ = std::make_unique<AppCommands>(*context_, options_.feedbackLink);
    // Raises the active window, or else the first one in the registry's list; with no window open
    // nothing happens.
    model_->updater().onActivate = [this] {
        if (QWidget* window = QApplication::activeWindow())
            WindowRegistry::raise(window);
        else if (!windows_->windows().empty())
            WindowRegistry::raise(windows_->windows().front());
    };
    registerScenes();
    // Qt triggers an action's shortcut only through widgets the action was added to, so every
    // window the registry opens gets all the commands. The connection is made before `launch`
    // opens the first window, which would otherwise miss them.
    connect(windows_.get(), &WindowRegistry::windowOpened, this, [this](QWidget* window) {
        for (QAction* action : commands_->all())
            window->addAction(action);
    });

    if (!snapshot_ && options_.tray) {
        TrayMenuActions actions;
        // `id` is kept as a bare pointer inside the returned action, so pass only string literals
        // or text that outlives the menu.
        const auto bringUp = [this](const char* id) {
            return [this, id] { windows_->open(id, true); };
        };
        actions.showMain = [this] { windows_->showMain(); };
        actions.openImport = bringUp("import");
        actions.retryFailed = [this] { model_->retryFailed(); };
        // Hooks may be unset, and the menu entry then does nothing. The same holds for the privacy
        // and launch-at-login entries below.
        actions.chooseFiles = [this] {
            if (context_->hooks.chooseFiles)
                context_->hooks.chooseFiles(*model_, nullptr);
        };
        actions.checkForUpdates = [this] { model_->updater().checkForUpdates(); };
        actions.openSettings = bringUp("settings");
        actions.openReport = bringUp("report");
        actions.openFeature = bringUp("feature");
        actions.quit = [] { QCoreApplication::quit(); };
        // The recording is looked up at each click and not captured, because the model may have
        // none.
        actions.pause = [this] {
            if (const auto& recording = model_->recording())
                recording->pause();
        };
        // Goes through the consent question instead of calling `start`, so the tray cannot begin a
        // recording the user never agreed to.
        actions.startRecording = [this] {
            if (const auto& recording = model_->recording())
                recording->askConsentAndStart();
        };
        actions.openMicrophonePrivacy = [this] {
            if (context_->hooks.openPrivacy)
                context_->hooks.openPrivacy("Privacy_Microphone");
        };
        actions.setLaunchAtLogin = [this](bool on) {
            if (context_->hooks.setLaunchAtLogin)
                context_->hooks.setLaunchAtLogin(*model_, on);
        };
        actions.setSystemAudio = [this](bool on) {
            if (const auto& recording = model_->recording())
                recording->setSystemAudio(on);
        };
        // A watch passed in the options stays the caller's; otherwise one is made and owned here.
        // Either way it has to outlive the menu that receives it.
        TrayWatch* watch = options_.trayWatch;
        if (!watch) {
            ownTrayWatch_ = std::make_unique<DesktopTrayWatch>();
            watch = ownTrayWatch_.get();
        }
        menu_ = std::make_unique<TrayMenu>(*model_, std::move(actions), nullptr, watch);
    }
}

// Tears down in a fixed order, whatever order the members are declared in: the menu before the
// watch it was given, then the windows while the model and the context they use still exist.
QuillmereApp::~QuillmereApp() {
    menu_.reset();
    ownTrayWatch_.reset();
    windows_.reset();
}

// Registers how each window is built without building one. The factories keep a reference to the
// context, so `context_` must be set before this call and stay in place as long as `windows_`.
void QuillmereApp::registerScenes() {
    WindowRegistry& windows = *windows_;
    ShellContext& context = *context_;
    windows.add("main", {"Quillmere", QSize(900, 560),
                         [this, &context] {
                             auto* window = new ContentView(context);
                             commands_->install(window->menuBar());
                             window->resize(1200, 760);
                             return window;
                         },
                         true});
    // Registered only when a hook supplies the window, as with "settings" below, so neither id is
    // certain to exist.
    if (context.hooks.importWindow)
        windows.add("import", {"取り込み", QSize(560, 420),
                               [&context] { return context.hooks.importWindow(context.model); }});
    windows.add("report",
                {"不具合を報告", {}, [&context] {
                     return new ReportProblemView(
                         context.model.reporter(), ReportProblemView::Mode::problem,
                         [&context] { return context.hooks.problemState(context.model); });
                 }});
    // The state callback returns an empty map, so a feature request carries no diagnostics.
    windows.add("feature", {"機能をリクエスト", {}, [&context] {
                                return new ReportProblemView(
                                    context.model.reporter(), ReportProblemView::Mode::feature,
                                    [] { return std::map<std::string, std::string>(); });
                            }});
    windows.add("trash",
                {"ゴミ箱", QSize(560, 360), [&context] { return new TrashView(context); }});
    windows.add("about", {"Quillmere について", {}, [] { return new AboutView; }, false, true});
    if (context.hooks.settingsWindow)
        windows.add("settings", {"設定", QSize(820, 560), [&context] {
                                     return context.hooks.settingsWindow(context.model);
                                 }});
}

void QuillmereApp::launch() {
    if (snapshot_) {
        Snapshot::run(*snapshot_, *context_);
        return;
    }
    windows_->open("main", true);
}

// An empty message comes from a second launch without links, which only has to bring the main
// window forward.
void QuillmereApp::receive(const std::vector<std::string>& urls) {
    if (urls.empty()) {
        windows_->showMain();
        return;
    }
    for (const auto& url : urls)
        delegate_.handleURL(QString::fromStdString(url));
}

// The first recognised argument wins: with `--version --help` the version is printed. Other
// arguments are passed over here and left to `refusal`.
std::optional<std::string>
QuillmereApp::commandLineAnswer(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h")
            return "使い方: quillmere [リンク...]\n"
                   "  会話を文字にして検索できるようにする Quillmere "
                   "を開きます（動いていれば、その窓を"
                   "出します）。\n"
                   "  リンク    quillmere://search?q=言葉 で検索、quillmere://open/番号?t=秒 "
                   "で会話を開く\n"
                   "  --help    この使い方を出して終わる\n"
                   "  --version 版を出して終わる\n";
        if (argument == "--version")
            return "Quillmere " + std::string(Product::version) + "\n";
    }
    return std::nullopt;
}

// Looks only at the leading dash, so a lone "-" is refused too, while links pass without being
// checked. The first offender is the one named.
std::optional<std::string> QuillmereApp::refusal(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments)
        if (argument.starts_with("-"))
            return "quillmere: 「" + argument +
                   "」という指定はありません。使い方は quillmere --help で出ます\n";
    return std::nullopt;
}

int QuillmereApp::main(int argc, char** argv) {
    // Answered before anything of the user interface exists: no display is needed for them.
    if (const auto answer = commandLineAnswer(std::vector<std::string>(argv + 1, argv + argc))) {
        std::fputs(answer->c_str(), stdout);
        return 0;
    }
    // Checked before `QApplication` is constructed, since Qt aborts the process when it cannot
    // reach a display; this way the user gets a readable line and a defined exit status.
    if (const auto line = DesktopSession::missingLine("quillmere")) {
        std::fprintf(stderr, "%s\n", line->c_str());
        return DesktopSession::exitStatus;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName("Quillmere");
    QApplication::setOrganizationName("Quillmere");
    QApplication::setApplicationDisplayName("Quillmere");
    // Lets the desktop match the windows to the application's desktop entry, for instance for
    // their icon.
    QGuiApplication::setDesktopFileName("quillmere");
    InterfaceLanguage::install(application);

    std::vector<std::string> urls;
    {
        // Qt has taken its own options out of the list by now; what looks like an option and is
        // left is a typo or meant for another program, and starting past it would hide that.
        const QStringList arguments = QApplication::arguments();
        std::vector<std::string> given;
        for (qsizetype i = 1; i < arguments.size(); ++i)
            given.push_back(arguments[i].toStdString());
        if (const auto refused = refusal(given)) {
            std::fputs(refused->c_str(), stderr);
            return 2;
        }
        urls = std::move(given);
    }

    // Read before anything is made: a snapshot must never start a second set of services.
    const Snapshot::Decision decision = Snapshot::fromEnvironment();
    // A status here means the run is already decided, so it ends before signals, socket or library
    // are touched.
    if (decision.exitStatus)
        return *decision.exitStatus;

    // Taken before the instance socket exists: a quit asked for as soon as another process can
    // see this one still ends it in order.
    std::unique_ptr<QuitSignals> quitSignals;
    // Failing to set up the quit signals is not fatal: the reason goes to stderr and the
    // application runs without them.
    try {
        quitSignals = std::make_unique<QuitSignals>();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillmere: %s\n", error.what());
    }

    std::unique_ptr<SingleInstance> instance;
    // A snapshot takes no part in the single-instance exchange. Otherwise `start` passes `urls`
    // along, and when another instance took them over this process ends with success, before it
    // reaches the library.
    if (!decision.request) {
        instance = std::make_unique<SingleInstance>(SingleInstance::socketPaths(
            "quillmere", AppPaths::default_().root, SingleInstance::socketFolders()));
        if (instance->start(urls) == SingleInstance::Role::handedOver)
            return 0;
    }

    // Only the one running instance upgrades the library; a snapshot opens it as it is.
    if (!decision.request && !LibraryUpgrade::run(AppPaths::default_().database()))
        return 0;

    Options options;
    options.feedbackLink = Product::feedbackLink();
    QuillmereApp app(std::move(options), decision.request);
    // Set once `app` exists, because the callback refers to it. Links from later processes then
    // reach the same delegate as this process's own links below.
    if (instance)
        instance->onMessage = [&app](const std::vector<std::string>& message) {
            app.receive(message);
        };
    for (const auto& url : urls)
        app.delegate().handleURL(QString::fromStdString(url));
    app.launch();
    // Blocks until the application quits. `app` is declared after `application` and is therefore
    // destroyed first, as widgets must not outlive the `QApplication`.
    return QApplication::exec();
}

}  // namespace quillmere
