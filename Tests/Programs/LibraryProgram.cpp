// A library process for the end-to-end tests of the receiving service: a store on the data root
// it is given, the receiver over the hand-over folder it is given, and the HTTP server on a port
// the system chooses (loopback and every other local address). It prints one line
// "ready <port> <library id>" and then answers each line of standard input with one line,
// acting for the user of the library:
//
//     approve <device id>              approves the waiting pairing request of that device
//     scan                             one pass: {"chunks":…,"imported":…,…,"failed":[…]}
//     mirror <device id> on|off        switches the device's mirror
//     access <device id> <audio> <edit>  the device's rights, each 0 or 1
//     transcribe <conversation> <text> gives the conversation a one-line transcript
//     changed                          how many times a remote command changed a conversation
//
// It ends on end of input or "quit", stopping its server first.
//
//     LibraryProgram <data root> <hand-over folder>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/Text/Json.hpp"
#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmerePipeline/Receiving/RemoteRequests.hpp"

using namespace quillmere;

namespace {

std::string reportLine(const InboxReceiver::Report& report) {
    Json json = {{"imported", report.imported},       {"duplicates", report.duplicates},
                 {"downloading", report.downloading}, {"chunks", report.chunks},
                 {"mirrored", report.mirrored},       {"failed", report.failed},
                 {"refused", report.refused},         {"requests", report.requests.size()}};
    return json.dump();
}

std::string approve(InboxReceiver& receiver, const std::string& deviceID) {
    for (const Card& card : receiver.scan().requests) {
        if (card.id == deviceID) {
            receiver.approve(card);
            return "ok";
        }
    }
    return "error no request from " + deviceID;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    try {
        const AppPaths paths(argv[1]);
        auto store = std::make_shared<Store>(paths);
        const Identity identity = InboxReceiver::libraryIdentity(paths);
        auto receiver = InboxReceiver::make(store, identity, nullptr);
        receiver->attach(Box(argv[2]));

        auto changed = std::make_shared<std::atomic<int>>(0);
        RemoteRequests remote(
            store, [](std::int64_t) {}, [changed](std::int64_t) { ++*changed; });
        BoxServer server(receiver->routerService(remote), 0);
        server.start(false);
        std::cout << "ready " << server.boundPort() << " " << identity.id << std::endl;

        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string command;
            words >> command;
            std::string answer = "ok";
            try {
                if (command == "quit") {
                    break;
                } else if (command == "approve") {
                    std::string id;
                    words >> id;
                    answer = approve(*receiver, id);
                } else if (command == "scan") {
                    answer = reportLine(receiver->scan());
                } else if (command == "mirror") {
                    std::string id, state;
                    words >> id >> state;
                    receiver->setMirror(id, state == "on");
                } else if (command == "access") {
                    std::string id;
                    int audio = 0, edit = 0;
                    words >> id >> audio >> edit;
                    store->setDeviceAccess(id, audio != 0, edit != 0);
                } else if (command == "transcribe") {
                    std::int64_t conversation = 0;
                    std::string text;
                    words >> conversation >> text;
                    store->saveTranscript(conversation, "apple", std::nullopt, "ja-JP",
                                          {SegmentDraft(0, 1, text)}, std::nullopt,
                                          [](const std::string& t) { return t; });
                } else if (command == "changed") {
                    answer = std::to_string(changed->load());
                } else {
                    answer = "error unknown command";
                }
            } catch (const std::exception& error) {
                answer = std::string("error ") + error.what();
            }
            std::cout << answer << std::endl;
        }
        server.stop();
        receiver->stop();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        std::cout << "failed " << error.what() << std::endl;
        return 1;
    }
}
