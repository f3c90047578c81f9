#include "QuillmereRecorder/Entry.hpp"

#include <QCoreApplication>

#include <iostream>
#include <string>
#include <vector>

#include "QuillmereRecorder/Headless.hpp"
#include "QuillmereRecorder/Shell/RecorderApp.hpp"
#include "QuillmereUI/InterfaceLanguage.hpp"

namespace {

/// Qt's own texts in the interface language, as soon as the application object exists (the
/// headless commands make none).
void installInterfaceLanguage() {
    if (auto* application = QCoreApplication::instance())
        quillmere::InterfaceLanguage::install(*application);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installInterfaceLanguage)

namespace quillmere {

Entry::Application& Entry::application() {
    static Application runner = &RecorderApp::main;
    return runner;
}

int Entry::main(int argc, char** argv) {
    // Decided before anything of the user interface exists: headless commands never touch a
    // display.
    if (argc >= 2 && Headless::commands().contains(argv[1])) {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        return Headless::run(arguments, std::cout, std::cerr);
    }
    if (const auto& runner = application())
        return runner(argc, argv);
    std::cerr << "Quillmere Recorder の画面はこのビルドに入っていません。画面なしの使い方は "
                 "--help で出ます\n";
    return 1;
}

}  // namespace quillmere
