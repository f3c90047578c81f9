#include "QuillmereRecorder/Entry.hpp"

#include <iostream>
#include <string>
#include <vector>

#include "QuillmereRecorder/Headless.hpp"
#include "QuillmereRecorder/Shell/RecorderApp.hpp"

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
