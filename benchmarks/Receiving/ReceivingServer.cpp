// The library's receiving service alone, in a process of its own, so that a benchmark can read
// what that process holds while recorders read from it: the store, the library's identity, the
// receiver over the data root's hand-over folder and its HTTP server with the remote requests,
// set up as the application sets them up, with default limits and no advertisement.
//
//     QuillmereReceivingServer <data root>
//
// Prints "ready <port>" on its standard output once the server listens, then serves until it
// receives SIGTERM or SIGINT, and ends with status 0. Any failure is one line on the standard
// error and status 1.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <pthread.h>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmerePipeline/Receiving/RemoteRequests.hpp"

namespace {

using namespace quillmere;

/// The port a ready text names; 0 for any other text.
std::uint16_t readyPort(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9')
            digits += c;
    if (digits.empty() || digits.size() > 5)
        return 0;
    const auto port = static_cast<std::uint16_t>(std::stoul(digits));
    return BoxServer::readyText(port) == text ? port : 0;
}

int serve(const std::filesystem::path& root) {
    const AppPaths paths(root);
    auto store = std::make_shared<Store>(paths, false);
    auto receiver = InboxReceiver::make(store, InboxReceiver::libraryIdentity(paths), nullptr);
    receiver->start(InboxReceiver::localBox(paths));

    std::mutex lock;
    bool announced = false;
    receiver->startServer(0, false, RemoteRequests(store, {}, {}), [&](const std::string& text) {
        std::lock_guard guard(lock);
        const auto port = readyPort(text);
        if (announced || port == 0) {
            if (!BoxServer::listens(text) && text != BoxServer::stoppedText())
                std::fprintf(stderr, "QuillmereReceivingServer: %s\n", text.c_str());
            return;
        }
        announced = true;
        std::printf("ready %u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
    });

    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    int received = 0;
    sigwait(&ending, &received);
    receiver->stopServer();
    receiver->stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "使い方: QuillmereReceivingServer <データのフォルダ>\n");
        return 1;
    }
    // Blocked before any thread starts, so that every thread inherits the mask and only the
    // main thread's sigwait takes the signal.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    try {
        return serve(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "QuillmereReceivingServer: %s\n", error.what());
        return 1;
    }
}
