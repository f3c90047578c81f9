#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "FakeLibrary.hpp"
#include "QuillmereSender/Sender.hpp"
#include "QuillmereTransfer/Basics/JSONCoding.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// A server that answers hello with a fixed card and everything else with 404: an impostor
/// at an address, or another library.
class CardServer {
public:
    explicit CardServer(Card card)
        : server([card](const LoopbackServer::Request& r) {
              if (r.target == "/v1/hello")
                  return LoopbackServer::Reply{200, {}, JSONEncoder::box().data(card)};
              return LoopbackServer::Reply{404, {}, bytesOf(R"({"error":"ありません"})")};
          }) {}
    std::string url() const { return server.url(); }
    int requestCount() const { return server.requestCount(); }

private:
    LoopbackServer server;
};

/// A recorder (a `Sender` on a fresh data root) and a library it can pair with.
class SenderTestBase : public ::testing::Test {
protected:
    TempDir root{"quillmere-recorder"};
    FakeLibrary library;
    std::unique_ptr<Sender> sender = std::make_unique<Sender>(AppPaths(root.path()), "録音機");

    Card me() { return sender->identity().card(); }

    /// Saves the library as the target without any request.
    void pairWithoutAsking(const std::string& url) {
        sender->setTarget(SenderTarget{url, library.card()});
    }
    /// Paired and approved on the library.
    void pairApproved() {
        library.receiver.approve(me());
        pairWithoutAsking(library.url());
    }

    /// Queues a chunk with the given content.
    EnvelopeMeta queueChunk(const std::string& content = "aac", double start = 1'800'000'000) {
        std::filesystem::create_directories(root / "recording");
        const auto file = root / "recording" / ("c" + std::to_string(++made) + ".m4a");
        std::ofstream(file, std::ios::binary) << content;
        return sender->outbox->enqueue(file, Date(start), 120, 0.5, "");
    }

    std::optional<std::string> setting(const std::string& key) {
        return sender->store->settingValue(key);
    }

    int made = 0;
};

}  // namespace quillmere::testing
