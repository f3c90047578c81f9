/*
 * Sets up a library in a temporary folder and serves it over HTTP for as long as the object lives.
 * The constructor needs the box attached and the request handler built before the server starts;
 * the destructor stops the server before the receiver behind it.
 */
#pragma once

#include <memory>
#include <string>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/AppPaths.hpp"
#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmerePipeline/Receiving/RemoteRequests.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// A library on 127.0.0.1 with a port the system chose: its store, receiver and HTTP server.
struct LoopbackLibrary {
    // Order matters: members are initialised from those above them and destroyed in reverse, so
    // the folder goes last.
    TempDir dir{"quillmere-pairing-library"};
    AppPaths paths{dir / "library"};
    std::shared_ptr<Store> store = std::make_shared<Store>(paths);
    Identity identity = InboxReceiver::libraryIdentity(paths);
    std::shared_ptr<InboxReceiver> receiver = InboxReceiver::make(store, identity, nullptr);
    std::unique_ptr<RemoteRequests> remote;
    std::unique_ptr<BoxServer> server;

    LoopbackLibrary() {
        receiver->attach(Box(dir / "box"));
        remote = std::make_unique<RemoteRequests>(
            store, [](std::int64_t) {}, [](std::int64_t) {});
        // Built from *remote, so remote must be set first. Port 0 lets the system choose, which is
        // why url() asks the server for the bound port.
        server = std::make_unique<BoxServer>(receiver->routerService(*remote), 0);
        server->start(false);
    }
    ~LoopbackLibrary() {
        server->stop();
        receiver->stop();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->boundPort()); }
};

}  // namespace quillmere::testing
