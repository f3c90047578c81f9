// Shows one browser view over a small library with Japanese text and takes its picture, as the
// applications' screenshot mode does: QUILLMERE_SNAPSHOT="list|detail|summary|window:out.png".

#include <QApplication>

#include <cstdio>
#include <memory>

#include "QuillmereUI/Browser/ConversationBrowser.hpp"
#include "QuillmereUI/Desktop/UserDefaults.hpp"
#include "QuillmereUI/Views/BrowserWindow.hpp"
#include "QuillmereUI/Views/ConversationDetailView.hpp"
#include "QuillmereUI/Views/ConversationList.hpp"
#include "QuillmereUI/Views/SummaryPanel.hpp"
#include "QuillmereUI/Widgets/SnapshotRenderer.hpp"
#include "QuillmereUITests/Browser/FakeConversationService.hpp"
#include "Support/BrowserFixtures.hpp"
#include "Support/Checked.hpp"
#include "Support/TestLibrary.hpp"

using namespace quillmere;

namespace {

/// Plays the library's own files, may edit, and says so in the empty list.
class SnapshotService : public testing::FakeConversationService {
public:
    // The base class gets the store as a pointer and this class keeps a reference to it, so the
    // store must outlive the service. The static library in main meets that.
    explicit SnapshotService(Store& store) : FakeConversationService(&store), store_(store) {
        hint = "録音や取り込んだファイルが、ここに並びます";
    }
    // A missing location, one marked unavailable and one without a path all end as unavailable,
    // with the location's own reason if it has one and a fixed text otherwise. What is left is a
    // local file with its offset, so the player needs no fetching step.
    AudioStatus audioStatus(std::int64_t conversationID) override {
        const auto location = store_.audioLocation(conversationID);
        if (!location || !location->available || !location->path)
            return AudioStatus::unavailable(location && location->reason ? *location->reason
                                                                         : "音声がありません");
        return AudioStatus::local(*location->path, location->offset);
    }

private:
    Store& store_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setFont(QFont("Noto Sans CJK JP", 10));
    const auto request = SnapshotRenderer::request();
    if (!request) {
        std::fprintf(stderr, "QUILLMERE_SNAPSHOT is not name:output\n");
        return 2;
    }
    // The renderer ends the process with std::exit, which unwinds no stack: the library and the
    // folder of the defaults are static, so that exit removes their folders.
    static testing::TestLibrary library;
    // The store's clock is set to real time before the rows are seeded from Date::now(), so the
    // times in the rows and the store's idea of now agree in the picture.
    library.store().clock = &Date::now;
    const auto ids = testing::seedBrowserLibrary(library.store(), Date::now());
    static testing::TempDir defaultsDir("quillmere-snapshot");
    // The defaults live in an ini file of the temporary folder, so the user's own settings neither
    // change the picture nor get changed by it.
    UserDefaults defaults(std::make_unique<QSettings>(
        QString::fromStdString((defaultsDir / "defaults.ini").string()), QSettings::IniFormat));
    ConversationBrowser browser(library.shared());
    auto service = std::make_shared<SnapshotService>(library.store());
    browser.setService(service);
    browser.reload();

    QWidget* view = nullptr;
    QSize size(900, 620);
    const std::string& name = request->name;
    if (name == "list") {
        view = new ConversationListView(browser, "Quillmere");
        size = QSize(420, 620);
    } else if (name == "search") {
        // The query is set before the list is built, so the view is created over a browser that is
        // already searching.
        browser.setQuery("予定表");
        view = new ConversationListView(browser, "Quillmere");
        size = QSize(420, 620);
    } else if (name == "detail") {
        view = new ConversationDetailView(browser, quillmere::testing::item(ids, 0), defaults);
        size = QSize(720, 560);
    } else if (name == "summary") {
        view = new SummaryPanel(browser, quillmere::testing::item(ids, 0));
        size = QSize(360, 620);
    } else if (name == "window") {
        // The flag goes into the temporary defaults before the window view is built on them, so
        // the picture does not depend on an earlier run having opened the panel.
        defaults.setBool(SummaryPanel::shownKey, true);
        view = new ConversationBrowserView(browser, defaults, "Quillmere",
                                           "上の検索欄で、すべての録音を横断して探せます");
        size = QSize(1500, 760);
    } else {
        std::fprintf(stderr, "no view is called %s\n", name.c_str());
        return 2;
    }
    // The callback describes the browser's state in one line, for example "selection=none
    // playing=no notice=none" when nothing is chosen, played or reported. It holds the browser by
    // reference, which is sound because main stays in app.exec() below while the callback can run.
    SnapshotRenderer::render(view, size, QString::fromStdString(request->output), 1.0, [&] {
        const auto selection = browser.selection();
        return QString("selection=%1 playing=%2 notice=%3")
            .arg(selection ? QString::number(*selection) : QString("none"))
            .arg(browser.player().isPlaying() ? "yes" : "no")
            .arg(browser.notice() ? QString::fromStdString(*browser.notice()) : QString("none"));
    });
    return app.exec();
}
