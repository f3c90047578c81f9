/*
 * Runs the two carrier processes that publish outside routes to a local port, and the HTTP server
 * itself. Starting a carrier stops its predecessor, takes a fresh run number under the routes lock
 * and launches a process whose event handler carries that number. The handlers work outside the
 * receiver's queue, so they touch only the shared routes holder, drop events of an outdated run
 * and pass states on to the caller's callback. The server uses the same scheme with a counter that
 * lives on the queue, where its last state text is kept too.
 */
#include <filesystem>
#include <system_error>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereCore/System/ComputerName.hpp"
#include "QuillmereCore/System/PrivateFiles.hpp"
#include "QuillmerePipeline/Receiving/BoxServer.hpp"
#include "QuillmerePipeline/Receiving/InboxReceiver.hpp"
#include "QuillmereTransfer/Carriers/P2PConfig.hpp"

namespace quillmere {

namespace {

using Event = CarrierProcess::Event;
using State = InboxReceiver::CarrierState;

struct CarrierTexts {
    std::string notFound;
    std::string cannotStart;  // followed by the error's description
    std::string stopped;      // followed by the exit code and "）"
};

const CarrierTexts overlayTexts{"tailnet の部品（qm-overlay）が見つかりません",
                                "tailnet の部品を起こせません: ", "tailnet の部品が止まりました（"};
const CarrierTexts directTexts{"P2P の部品（qm-direct）が見つかりません",
                               "P2P の部品を起こせません: ", "P2P の部品が止まりました（"};

// A missing name and an empty value give the same empty string, so a caller needs only one test
// before it falls back to another field.
std::string field(const CarrierProcess::TextMap& values, const std::string& name) {
    const auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

/// The events of one overlay carrier run: its route while it is ready, its states.
CarrierProcess::Handler overlayHandler(std::shared_ptr<InboxReceiver::RoutesHolder> holder,
                                       std::uint64_t run, std::uint16_t port, std::string control,
                                       InboxReceiver::CarrierStateHandler onState) {
    // Everything is captured by copy: the handler outlives this call and shares ownership of the
    // routes holder, but holds no reference to the receiver or its queue-only fields.
    return [=](const Event& e) {
        // The state is chosen under the lock and delivered after it is released. The mutex is not
        // recursive, so a callback that read the routes through get() would otherwise block on its
        // own thread.
        std::optional<State> state;
        {
            std::lock_guard guard(holder->lock);
            if (holder->tailnetRun != run)
                return;  // stopped or replaced: the newer carrier speaks for the route
            switch (e.kind) {
            case Event::Kind::login:
                state = State::needsLogin(e.url);
                break;
            case Event::Kind::approval:
                state = State::needsApproval();
                break;
            case Event::Kind::ready: {
                // The host name is preferred and the ip is the fallback. The port the carrier
                // reports wins over the local one: host "lib" with port "443" gives "lib:443", and
                // without a reported port a local 8080 gives "lib:8080".
                std::string host = field(e.values, "host");
                if (host.empty())
                    host = field(e.values, "ip");
                const auto p = e.values.find("port");
                const std::string route =
                    host + ":" + (p != e.values.end() ? p->second : std::to_string(port));
                holder->value.tailnet = route;
                // An empty control address clears the one left by an earlier run, so the holder
                // matches the configuration of the carrier that is ready now.
                holder->value.tailnetControl =
                    control.empty() ? std::nullopt : std::optional(control);
                state = State::ready(route);
                break;
            }
            case Event::Kind::error:
                state = State::failed(e.message);
                break;
            case Event::Kind::exited:
                // The route goes whatever the exit code is, but codes 0 and 15 produce no state.
                // Any other code completes the text's open bracket, so code 1 ends it with "（1）".
                holder->value.tailnet.reset();
                if (e.code != 0 && e.code != 15)
                    state = State::failed(overlayTexts.stopped + std::to_string(e.code) + "）");
                break;
            case Event::Kind::peers:
                break;
            }
        }
        if (state && onState)
            onState(*state);
    };
}

/// The events of one direct carrier run.
CarrierProcess::Handler directHandler(std::shared_ptr<InboxReceiver::RoutesHolder> holder,
                                      std::uint64_t run,
                                      InboxReceiver::CarrierStateHandler onState) {
    return [=](const Event& e) {
        std::optional<State> state;
        {
            std::lock_guard guard(holder->lock);
            if (holder->p2pRun != run)
                return;
            switch (e.kind) {
            case Event::Kind::ready:
                // A ready event without a node code changes neither the route nor the state, since
                // there would be nothing to publish.
                if (const auto node = e.values.find("node"); node != e.values.end()) {
                    holder->value.directNode = node->second;
                    state = State::ready(node->second);
                }
                break;
            case Event::Kind::error:
                state = State::failed(e.message);
                break;
            case Event::Kind::exited:
                holder->value.directNode.reset();
                if (e.code != 0 && e.code != 15)
                    state = State::failed(directTexts.stopped + std::to_string(e.code) + "）");
                break;
            default:
                break;
            }
        }
        if (state && onState)
            onState(*state);
    };
}

/// Starts the process, or reports why it cannot; the process is kept only when it runs.
std::unique_ptr<CarrierProcess> launch(std::unique_ptr<CarrierProcess> process,
                                       CarrierProcess::Handler handler, const CarrierTexts& texts,
                                       const InboxReceiver::CarrierStateHandler& onState) {
    // A failed start is turned into a state and a null result, so nothing is thrown to the caller
    // and its carrier field ends up empty.
    try {
        process->start(std::move(handler));
    } catch (const std::exception& e) {
        if (onState)
            onState(State::failed(texts.cannotStart + e.what()));
        return nullptr;
    }
    if (onState)
        onState(State::starting());
    return process;
}

}  // namespace

void InboxReceiver::startTailnet(const TailnetConfig& config, std::uint16_t port,
                                 CarrierStateHandler onState) {
    // Runs before the block below because it enters the queue by itself. The old carrier is
    // therefore gone even when the program is then not found.
    stopTailnet();
    queue_->sync([&] {
        const auto program = CarrierProcess::locate("qm-overlay");
        if (!program) {
            if (onState)
                onState(State::failed(overlayTexts.notFound));
            return;
        }
        const auto dir = store_->paths.root / "carriers" / "tailnet";
        try {
            privateFiles::createDirectories(dir);  // the node's keys live there
        } catch (const std::exception&) {
            // The carrier reports a folder it cannot use itself.
        }
        // The number must be current before the process starts, or the handler would discard its
        // first events. If a stop raised the counter from 4 to 5, this run becomes 6 and late
        // events of run 4 no longer match.
        std::uint64_t run = 0;
        {
            std::lock_guard guard(routesHolder_->lock);
            run = ++routesHolder_->tailnetRun;
        }
        auto process = std::make_unique<CarrierProcess>(
            *program,
            config.serveArguments(dir, TailnetConfig::hostname(ComputerName::current(), false),
                                  port),
            config.environment());
        tailnet_ = launch(std::move(process),
                          overlayHandler(routesHolder_, run, port, config.controlURL, onState),
                          overlayTexts, onState);
    });
}

void InboxReceiver::startP2P(std::uint16_t port, CarrierStateHandler onState) {
    stopP2P();
    queue_->sync([&] {
        const auto program = CarrierProcess::locate("qm-direct");
        if (!program) {
            if (onState)
                onState(State::failed(directTexts.notFound));
            return;
        }
        // Each carrier kind has its own counter, so restarting this one leaves the overlay's
        // events valid.
        std::uint64_t run = 0;
        {
            std::lock_guard guard(routesHolder_->lock);
            run = ++routesHolder_->p2pRun;
        }
        auto process = std::make_unique<CarrierProcess>(
            *program, P2PConfig::serveArguments(store_->paths.root / "carriers" / "p2p", port));
        p2p_ = launch(std::move(process), directHandler(routesHolder_, run, onState), directTexts,
                      onState);
    });
}

void InboxReceiver::stopTailnet() {
    queue_->sync([&] {
        // The process is stopped before the routes lock is taken, because its handler needs that
        // lock to deal with an event that arrives meanwhile. An exit handled before the increment
        // below still counts as current, and one handled later is dropped.
        if (tailnet_)
            tailnet_->stop();
        tailnet_.reset();
        std::lock_guard guard(routesHolder_->lock);
        ++routesHolder_->tailnetRun;  // the stopped run's exit stays quiet
        routesHolder_->value.tailnet.reset();
    });
}

void InboxReceiver::stopP2P() {
    queue_->sync([&] {
        if (p2p_)
            p2p_->stop();
        p2p_.reset();
        std::lock_guard guard(routesHolder_->lock);
        ++routesHolder_->p2pRun;
        routesHolder_->value.directNode.reset();
    });
}

void InboxReceiver::startServer(std::uint16_t port, bool advertise,
                                const std::optional<RemoteRequests>& remote,
                                std::function<void(const std::string&)> onState) {
    // Built before anything is changed, so a failure here leaves the running server and its run
    // number as they were.
    BoxHTTP::Service service = routerService(remote);  // throws without a folder
    queue_->sync([&] {
        // The old server's last texts arrive after this; they no longer count.
        const std::uint64_t run = ++serverRun_;
        // The old listener has to go first, since the new server may ask for the same port.
        if (server_)
            server_->stop();
        auto server = std::make_unique<BoxServer>(std::move(service), port);
        std::weak_ptr<InboxReceiver> weak = weak_from_this();
        // The server belongs to the receiver, so a strong pointer in its callback would form a
        // cycle that keeps both alive.
        server->start(advertise, [this, weak, run, onState](const std::string& text) {
            // The text is posted without waiting, as the receiver's queue may be busy stopping
            // this very server.
            if (auto self = weak.lock())
                queue_->post([this, run, text] {
                    // Checked when the work runs, not when it is posted: a text of run 3 still
                    // queued when run 4 starts is dropped. The caller's own callback below gets
                    // every text, whatever the run.
                    if (serverRun_ == run)
                        serverState_ = text;
                });
            if (onState)
                onState(text);
        });
        server_ = std::move(server);
    });
}

void InboxReceiver::stopServer() {
    queue_->sync([&] {
        // Raising the run first keeps a late text of the stopped server from overwriting the fixed
        // state set below.
        ++serverRun_;
        if (server_)
            server_->stop();
        server_.reset();
        serverState_ = "止まっています";
    });
}

// Reading through the queue avoids a race with the posted updates, at the price of waiting behind
// a pass under way.
std::string InboxReceiver::serverState() const {
    return queue_->sync([&] { return serverState_; });
}

}  // namespace quillmere
