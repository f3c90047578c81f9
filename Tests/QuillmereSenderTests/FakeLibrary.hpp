#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Records/MirrorBatch.hpp"
#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Box/BoxService.hpp"
#include "QuillmereTransfer/Box/BoxSigning.hpp"
#include "QuillmereTransfer/Crypto/Envelope.hpp"
#include "QuillmereTransfer/Crypto/Identity.hpp"
#include "QuillmereTransferTests/FakeReceiver.hpp"
#include "Support/LoopbackServer.hpp"
#include "Support/TempDir.hpp"

namespace quillmere::testing {

/// A library for the sender to talk to: the real router over a hand-over folder, served on
/// loopback, with rights, routes, audio and commands kept by a `FakeReceiver`. `intercept` may
/// answer a request in place of the router (return a reply) to stage faults; `signedReply`
/// makes an answer that the recorder will accept as its library's.
class FakeLibrary {
public:
    using Intercept =
        std::function<std::optional<LoopbackServer::Reply>(const LoopbackServer::Request&)>;

    explicit FakeLibrary(std::string name = "書斎の Mac")
        : identity(Identity::make(std::move(name))), box(dir / "box"),
          service(receiver.service(box, identity)),
          server([this](const LoopbackServer::Request& raw) { return handle(raw); }) {
        box.publish(identity.card());
    }

    TempDir dir{"quillmere-library"};
    Identity identity;
    Box box;
    FakeReceiver receiver;
    BoxHTTP::Service service;

    std::string url() const { return server.url(); }
    Card card() const { return identity.card(); }

    void setIntercept(Intercept f) {
        std::lock_guard guard(lock_);
        intercept_ = std::move(f);
    }

    /// Requests seen, as "METHOD target", in order.
    std::vector<std::string> requests() {
        std::lock_guard guard(lock_);
        return seen_;
    }
    int count(const std::string& methodAndPrefix) {
        int n = 0;
        for (const auto& r : requests())
            if (r.rfind(methodAndPrefix, 0) == 0)
                ++n;
        return n;
    }
    void clearRequests() {
        std::lock_guard guard(lock_);
        seen_.clear();
    }

    /// What the router itself would answer.
    LoopbackServer::Reply route(const LoopbackServer::Request& raw) {
        const BoxHTTP::Request request(raw.method, raw.target, raw.headers, raw.body);
        const BoxHTTP::Response response = service.handle(request, Date::now());
        LoopbackServer::Reply reply{
            response.status, {{"Content-Type", response.contentType}}, response.body};
        for (const auto& [name, value] : response.headers)
            reply.headers.emplace_back(name, value);
        return reply;
    }

    /// An answer to a signed request of `recorder` that carries a valid reply authentication.
    LoopbackServer::Reply signedReply(const LoopbackServer::Request& raw, const Card& recorder,
                                      int status, Bytes body) const {
        std::string auth;
        for (const auto& [name, value] : raw.headers)
            if (lower(name) == lower(std::string(BoxHTTP::authHeader)))
                auth = value;
        const auto signature =
            BoxHTTP::replySignature(BoxHTTP::pairKey(identity, recorder), auth, status, body);
        return {status,
                {{"Content-Type", "application/json; charset=utf-8"},
                 {std::string(BoxHTTP::replyHeader), signature}},
                std::move(body)};
    }

    /// Seals a batch for the recorder and leaves it in its mirror folder.
    void putMirror(const MirrorBatch& batch, const Card& recorder) {
        EnvelopeMeta meta;
        meta.kind = EnvelopeMeta::Kind::mirror;
        meta.name = "mirror";
        meta.ext = "json";
        box.putMirror(Envelope::seal(batch.jsonData(), meta, identity, recorder), identity.id,
                      recorder.id, batch.generation, batch.seq);
    }

    /// The opened envelopes in the recorder's inbox, by file name.
    std::map<std::string, Envelope::Opened> inbox(const Identity& recorder) {
        std::map<std::string, Envelope::Opened> opened;
        for (const auto& item : box.envelopes(identity.id, recorder.id)) {
            const auto bytes = box.read(item.url);
            if (bytes)
                opened[item.url.filename().string()] =
                    Envelope::open(*bytes, identity, recorder.card());
        }
        return opened;
    }

    std::vector<std::string> mirrorFiles(const Card& recorder) {
        std::vector<std::string> names;
        for (const auto& item : box.mirrors(identity.id, recorder.id))
            names.push_back(item.url.filename().string());
        return names;
    }

private:
    static std::string lower(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return s;
    }

    LoopbackServer::Reply handle(const LoopbackServer::Request& raw) {
        Intercept intercept;
        {
            std::lock_guard guard(lock_);
            seen_.push_back(raw.method + " " + raw.target);
            intercept = intercept_;
        }
        if (intercept)
            if (auto reply = intercept(raw))
                return *reply;
        return route(raw);
    }

    std::mutex lock_;
    Intercept intercept_;
    std::vector<std::string> seen_;
    LoopbackServer server;
};

}  // namespace quillmere::testing
