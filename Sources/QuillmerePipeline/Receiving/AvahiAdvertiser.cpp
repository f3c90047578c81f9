/*
 * Keeps one service registered with the Avahi daemon by remembering what is wanted and publishing
 * it whenever the client is running. Avahi's callbacks drive this on the poll thread: the client's
 * state decides when to publish, and the entry group's state tells whether the name was accepted
 * or needs replacing. Public calls change the same state from other threads, so they take the
 * poll's lock first. The one-off host name query stands apart, with a client and poll of its own.
 */
#include "QuillmerePipeline/Receiving/AvahiAdvertiser.hpp"

#include <utility>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace quillmere {

namespace {

struct ClientFree {
    void operator()(AvahiClient* client) const noexcept { avahi_client_free(client); }
};
using ClientHandle = std::unique_ptr<AvahiClient, ClientFree>;
struct SimplePollFree {
    void operator()(AvahiSimplePoll* poll) const noexcept { avahi_simple_poll_free(poll); }
};
struct StringListFree {
    void operator()(AvahiStringList* list) const noexcept { avahi_string_list_free(list); }
};
using StringListHandle = std::unique_ptr<AvahiStringList, StringListFree>;

}  // namespace

struct AvahiAdvertiser::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // Created by the first publish and owned by the client: freeing the client frees it too, so
    // this must be cleared whenever the client goes.
    AvahiEntryGroup* group = nullptr;
    // Kept after publishing so that the service can be registered again with a restarted daemon;
    // empty means there is nothing to publish.
    std::optional<Service> wanted;
    std::string name;  // the name of the current attempt
    Handler handler;

    // Everything below runs on the poll thread, or under its lock.

    void report(BonjourAdvertiser::State state, std::string detail = {}) {
        if (handler)
            handler(Event{state, name, std::move(detail)});
    }

    void connect() {
        int error = 0;
        // Without a daemon the client waits for one instead of failing.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                  &Impl::clientChanged, this, &error);
    }

    void dropGroup() {
        if (group) {
            avahi_entry_group_free(group);
            group = nullptr;
        }
    }

    // Takes the client as an argument because Avahi can call back from inside avahi_client_new,
    // before the client field has been assigned.
    void publish(AvahiClient* c) {
        if (!wanted || !c || avahi_client_get_state(c) != AVAHI_CLIENT_S_RUNNING)
            return;
        if (!group) {
            group = avahi_entry_group_new(c, &Impl::groupChanged, this);
            if (!group) {
                report(State::failed, avahi_strerror(avahi_client_errno(c)));
                return;
            }
        }
        // A filled group is already on its way to the daemon, so a second call does nothing. This
        // matters when connect publishes from its callback and advertise then publishes too. A
        // reset empties the group and lets it be filled again.
        if (!avahi_entry_group_is_empty(group))
            return;
        // Avahi's list puts each new pair first: add them last to first to keep their order.
        AvahiStringList* list = nullptr;
        // For id, host, port, v the pairs are added as v, port, host, id, and the list then reads
        // id, host, port, v.
        for (auto it = wanted->txt.rbegin(); it != wanted->txt.rend(); ++it)
            list = avahi_string_list_add_pair(list, it->first.c_str(), it->second.c_str());
        const StringListHandle txt(list);
        for (int attempt = 0; attempt < 100; ++attempt) {
            // Unspecified interface and protocol cover all interfaces and both IPv4 and IPv6; the
            // null domain and host stand for the daemon's defaults.
            const int result = avahi_entry_group_add_service_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                wanted->type.c_str(), nullptr, nullptr, wanted->port, txt.get());
            // This collision is with a name the daemon already knows locally: "Desk" is retried as
            // "Desk #2", then "Desk #3". One taken elsewhere on the network shows up later, in
            // groupChanged.
            if (result == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (result < 0) {
                report(State::failed, avahi_strerror(result));
                return;
            }
            const int committed = avahi_entry_group_commit(group);
            if (committed < 0) {
                report(State::failed, avahi_strerror(committed));
                return;
            }
            report(State::registering);
            return;
        }
        report(State::failed, avahi_strerror(AVAHI_ERR_COLLISION));
    }

    // The new name comes from Avahi's allocator and must go back through avahi_free. Without one,
    // the name stays as it was.
    void rename() {
        char* next = avahi_alternative_service_name(name.c_str());
        if (next) {
            name = next;
            avahi_free(next);
        }
    }

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* context) {
        auto& self = *static_cast<Impl*>(context);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self.publish(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon's own host name is being (re)settled: publish again once it runs.
            if (self.group)
                avahi_entry_group_reset(self.group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            self.report(State::unavailable);
            break;
        case AVAHI_CLIENT_FAILURE:
            self.report(State::unavailable, avahi_strerror(avahi_client_errno(c)));
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: its groups went with it. Wait for the next one.
                self.group = nullptr;
                // A disconnected client cannot recover, so a new one replaces it. The wanted
                // service and current name survive, and the new client's running state publishes
                // them again.
                avahi_client_free(c);
                self.client = nullptr;
                self.connect();
            }
            break;
        }
    }

    static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* context) {
        auto& self = *static_cast<Impl*>(context);
        // Avahi first calls this from inside avahi_entry_group_new, while the group field is still
        // null, so a null field lets the call through. Otherwise a group that is not the current
        // one is ignored.
        if (g != self.group && self.group)
            return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self.report(State::published);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // The name has to change before publishing again, or the same collision would return;
            // the reset makes publish accept the group.
            self.rename();
            avahi_entry_group_reset(g);
            self.publish(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self.report(State::failed,
                        avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }
};

AvahiAdvertiser::AvahiAdvertiser() : impl_(std::make_unique<Impl>()) {
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll)
        return;
    // Connecting before the thread starts needs no lock, since no callback can run beside it yet.
    impl_->connect();
    avahi_threaded_poll_start(impl_->poll);
}

AvahiAdvertiser::~AvahiAdvertiser() {
    if (!impl_->poll)
        return;
    // Once the thread has stopped, the rest needs no lock. The group goes before its client, and
    // the poll last because the client still uses it.
    avahi_threaded_poll_stop(impl_->poll);
    impl_->handler = nullptr;
    impl_->dropGroup();
    if (impl_->client)
        avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
}

void AvahiAdvertiser::advertise(const Service& service, Handler handler) {
    if (!impl_->poll) {
        if (handler)
            handler(Event{State::unavailable, service.name, {}});
        return;
    }
    avahi_threaded_poll_lock(impl_->poll);
    impl_->dropGroup();
    impl_->wanted = service;
    // Starts again from the requested name, dropping any alternative an earlier collision led to.
    impl_->name = service.name;
    impl_->handler = std::move(handler);
    // Without a system bus at all the client could not even wait for a daemon: try again now.
    if (!impl_->client)
        impl_->connect();
    // When the client is not running yet, the service stays in wanted and clientChanged publishes
    // it later.
    if (impl_->client && avahi_client_get_state(impl_->client) == AVAHI_CLIENT_S_RUNNING)
        impl_->publish(impl_->client);
    else
        impl_->report(State::unavailable);
    avahi_threaded_poll_unlock(impl_->poll);
}

void AvahiAdvertiser::withdraw() {
    if (!impl_->poll)
        return;
    avahi_threaded_poll_lock(impl_->poll);
    // Clearing the handler under the lock waits for a callback in progress and silences later
    // ones; clearing wanted keeps a returning daemon from publishing again.
    impl_->handler = nullptr;
    impl_->wanted.reset();
    impl_->dropGroup();
    avahi_threaded_poll_unlock(impl_->poll);
}

std::optional<std::string> AvahiAdvertiser::localHostName() {
    if (!impl_->poll)
        return std::nullopt;
    std::optional<std::string> name;
    // The host name belongs to the client, so it is copied before the lock is released.
    avahi_threaded_poll_lock(impl_->poll);
    if (impl_->client && avahi_client_get_state(impl_->client) == AVAHI_CLIENT_S_RUNNING)
        if (const char* host = avahi_client_get_host_name(impl_->client))
            name = host;
    avahi_threaded_poll_unlock(impl_->poll);
    return name;
}

std::optional<std::string> AvahiAdvertiser::daemonHostName() {
    // Declared before the client so that it is destroyed after it. The loop is never run: without
    // the no-fail flag, creating the client fails at once when no daemon answers.
    const std::unique_ptr<AvahiSimplePoll, SimplePollFree> poll(avahi_simple_poll_new());
    if (!poll)
        return std::nullopt;
    int error = 0;
    const ClientHandle client(avahi_client_new(avahi_simple_poll_get(poll.get()),
                                               AvahiClientFlags(0), nullptr, nullptr, &error));
    if (!client)
        return std::nullopt;
    const char* host = avahi_client_get_host_name(client.get());
    if (!host)
        return std::nullopt;
    return std::string(host);
}

}  // namespace quillmere
