/*
 * Keeps the advertised services of one type with their TXT pairs and hands the list over whole,
 * never as a difference. Control passes along a chain of callbacks: a running client starts the
 * browser, the browser starts a resolver for each new advertisement, and a resolver that succeeds
 * stores one result. `start` may come before or after the client is running, so both it and the
 * client callback try to browse, and whichever finds type and daemon ready makes the browser. A
 * lost daemon connection tears the chain down and begins it again with a new client.
 */
#include "QuillmereRecorder/Platform/AvahiBrowser.hpp"

#include <map>
#include <tuple>
#include <utility>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace quillmere {

namespace {

/// One advertisement as the daemon names it: the same service on two interfaces or protocols
/// is two entries (they resolve to equal results, which the caller folds).
using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;

// The first of several equal keys wins, since `emplace` does not overwrite: "a=1" followed by
// "a=2" gives "1". A key without "=" has no value and maps to an empty string. The size is passed
// along because a value may hold zero bytes. Avahi allocates key and value, so both are freed
// after the copy.
std::map<std::string, std::string> pairsOf(AvahiStringList* list) {
    std::map<std::string, std::string> txt;
    for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        std::size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) != 0)
            continue;
        txt.emplace(key, value ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
    }
    return txt;
}

}  // namespace

struct AvahiBrowser::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    std::string type;
    Handler handler;
    // Only resolved advertisements stand here. Those still being looked up are in `resolving`,
    // under the resolver's pointer, which is what its callback receives.
    std::map<Key, BonjourBrowser::Result> results;
    std::map<AvahiServiceResolver*, Key> resolving;

    // Everything below runs on the poll thread, or under its lock.

    void connect() {
        // `AVAHI_CLIENT_NO_FAIL` lets the client be made while no daemon runs; it then waits and
        // reports the daemon's arrival through `clientChanged`.
        int error = 0;
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                  &Impl::clientChanged, this, &error);
    }

    void report() {
        if (!handler)
            return;
        std::vector<BonjourBrowser::Result> set;
        set.reserve(results.size());
        for (const auto& [key, result] : results)
            set.push_back(result);
        handler(std::move(set));
    }

    // Takes the client as a parameter because Avahi can call `clientChanged` from within
    // `avahi_client_new`, before `client` is assigned. Repeated calls do nothing once a browser
    // exists.
    void browse(AvahiClient* c) {
        if (browser || type.empty() || avahi_client_get_state(c) != AVAHI_CLIENT_S_RUNNING)
            return;
        browser = avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                            nullptr, AvahiLookupFlags(0), &Impl::browsed, this);
    }

    // Must run before the client is freed: freeing a client also frees its browsers and resolvers,
    // and these pointers would then be dangling.
    void forgetLookups() {
        for (const auto& [resolver, key] : resolving)
            avahi_service_resolver_free(resolver);
        resolving.clear();
        if (browser)
            avahi_service_browser_free(browser);
        browser = nullptr;
    }

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* context) {
        auto& self = *static_cast<Impl*>(context);
        if (state == AVAHI_CLIENT_S_RUNNING) {
            self.browse(c);
        } else if (state == AVAHI_CLIENT_FAILURE &&
                   avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
            // The daemon went away and took its browser along: the last list stays as it was
            // until the browser on the next daemon reports.
            self.forgetLookups();
            // Cleared without a report, so the caller's list is untouched while entries of the old
            // daemon cannot mix with those of the next.
            self.results.clear();
            avahi_client_free(c);
            self.client = nullptr;
            self.connect();
        }
    }

    // Handles the browser's events. A new advertisement is not reported here, because its TXT
    // record is still unknown; `resolved` does that later.
    static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* context) {
        auto& self = *static_cast<Impl*>(context);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            const Key key{interface, protocol, name, type, domain};
            // Only the TXT record is wanted, so the lookup of the host's address is left out.
            AvahiServiceResolver* resolver = avahi_service_resolver_new(
                self.client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                AVAHI_LOOKUP_NO_ADDRESS, &Impl::resolved, &self);
            if (resolver)
                self.resolving.emplace(resolver, key);
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            const Key key{interface, protocol, name, type, domain};
            // An advertisement can vanish while its lookup runs. That lookup is cancelled, or it
            // could add the entry after its removal. The map is ordered by resolver, so the key
            // has to be searched for.
            for (auto it = self.resolving.begin(); it != self.resolving.end();)
                if (it->second == key) {
                    avahi_service_resolver_free(it->first);
                    it = self.resolving.erase(it);
                } else {
                    ++it;
                }
            // An entry that was never resolved was never in the list, so its removal changes
            // nothing and is not reported.
            if (self.results.erase(key) > 0)
                self.report();
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            // Reports even an empty list, which tells the caller that nothing has been found so
            // far.
            self.report();
            break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_FAILURE:
            break;
        }
    }

    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char*, const char*,
                         const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* context) {
        auto& self = *static_cast<Impl*>(context);
        const auto it = self.resolving.find(resolver);
        if (it == self.resolving.end())
            return;
        // Copied before the erase, which destroys the map's own key. Each resolver serves for one
        // answer and is then freed, whether it found the service or not.
        const Key key = it->second;
        self.resolving.erase(it);
        avahi_service_resolver_free(resolver);
        if (event != AVAHI_RESOLVER_FOUND)
            return;
        self.results[key] = BonjourBrowser::Result{std::string(name), pairsOf(txt)};
        self.report();
    }
};

AvahiBrowser::AvahiBrowser() : impl_(std::make_unique<Impl>()) {
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll)
        return;
    // No lock is needed here, as the poll thread starts only on the next line.
    impl_->connect();
    avahi_threaded_poll_start(impl_->poll);
}

AvahiBrowser::~AvahiBrowser() {
    if (!impl_->poll)
        return;
    // Once the thread has stopped no callback can run, so the rest is taken down without the lock.
    // The poll goes last because the client depends on it.
    avahi_threaded_poll_stop(impl_->poll);
    impl_->handler = nullptr;
    impl_->forgetLookups();
    if (impl_->client)
        avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
}

void AvahiBrowser::start(const std::string& type, Handler handler) {
    if (!impl_->poll)
        return;
    avahi_threaded_poll_lock(impl_->poll);
    impl_->type = type;
    impl_->handler = std::move(handler);
    // Without a system bus at all the client could not even wait for a daemon: try again now.
    if (!impl_->client)
        impl_->connect();
    // Does nothing if the client is not running yet; `clientChanged` then starts the browser with
    // the type stored above.
    if (impl_->client)
        impl_->browse(impl_->client);
    avahi_threaded_poll_unlock(impl_->poll);
}

}  // namespace quillmere
