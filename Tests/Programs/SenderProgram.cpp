// A recorder without capture, for the tests that run the sender in a process of its own: it
// opens the sender of a data root, queues the chunk files that wait in its "recording" folder
// one per cycle (oldest name first, the number in the name giving the start time) and runs send
// cycles until nothing is left to queue or send. Before its first cycle it creates the file
// "cycling" in the data root.
//
//     QuillmereSenderProgram <data root> [cycles]
//
// Exit status 0 when everything went, 1 when the cycles ran out first, 2 on a start failure.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "QuillmereSender/Sender.hpp"

namespace fs = std::filesystem;
using namespace quillmere;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: QuillmereSenderProgram <data root> [cycles]\n";
        return 2;
    }
    const fs::path root = argv[1];
    const long cycles = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
    try {
        Sender sender(AppPaths(root), "録音機");
        // Tells a watching test that the cycles begin now.
        std::ofstream(root / "cycling") << "";
        for (long i = 0; i < cycles; ++i) {
            std::vector<fs::path> waiting;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(root / "recording", ec))
                if (entry.path().extension() == ".m4a")
                    waiting.push_back(entry.path());
            std::sort(waiting.begin(), waiting.end());
            if (!waiting.empty()) {
                const auto number = std::stol(waiting.front().stem().string());
                sender.outbox->enqueue(waiting.front(), Date(1'800'000'000.0 + 120.0 * number), 120,
                                       0.5, "");
            }
            const auto status = sender.tick();
            if (waiting.empty() && status.pending == 0 && !status.sendError)
                return 0;
        }
        return 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
}
