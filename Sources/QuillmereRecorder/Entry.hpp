#pragma once

#include <functional>

namespace quillmere {

/// The recorder program's process entry. A first argument that is one of the headless commands
/// runs that command without any window or display connection and ends with its exit code;
/// anything else (also no argument at all) starts the recorder application.
///
///     int main(int argc, char** argv) { return quillmere::Entry::main(argc, argv); }
struct Entry {
    Entry() = delete;

    /// Runs the recorder application with the process arguments and gives its exit code.
    using Application = std::function<int(int argc, char** argv)>;

    /// Where the recorder application plugs in: `RecorderApp::main`. Emptied (a build or test
    /// without windows), a start without a headless command says so on standard error and ends
    /// with 1.
    static Application& application();

    static int main(int argc, char** argv);
};

}  // namespace quillmere
