/*
 * Turns Bonjour results into a sorted list of library addresses. Each result goes through the
 * static `found`, which checks the TXT record and builds the URL; the surviving entries are posted
 * to the main executor, where `listed` tidies them and the shared state and its callback receive
 * them. The state is changed only in that posted task and in `setOnChange`. Browsing begins with
 * `start`, and results that arrive after the object is gone are dropped.
 */
#include "QuillmereRecorder/LibraryDiscovery.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <arpa/inet.h>

#include "QuillmereTransfer/HTTP/BoxHTTP.hpp"

namespace quillmere {

namespace {

/// The TXT port rule: a decimal number 0–65535 with an optional "+"; anything else is absent.
std::optional<unsigned> portOf(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    // Five digits at most keep the sum below 100000, so it cannot overflow. Leading zeros count as
    // digits: "000080" is refused although its value would fit.
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Catches five-digit numbers beyond the range: "+8080" gives 8080, while "70000" passes the
    // loop and is refused here.
    if (value > 65535)
        return std::nullopt;
    return value;
}

// Walks the name label by label after dropping one final dot. For "a.b" the labels are "a" and
// "b"; for "a..b" the middle one is empty and the name is refused.
bool isDNSName(std::string_view host) {
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    if (host.empty() || host.size() > 253)
        return false;
    std::size_t start = 0;
    // The `<=` lets the loop see an empty label at the very end: "a.." becomes "a.", whose last
    // label starts at the end and fails.
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
        start = dot + 1;
    }
    // An all-digit name such as "1.2.3" would be read as an IPv4 address by some resolvers.
    return std::any_of(host.begin(), host.end(),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// `inet_pton` returns 1 only for a complete dotted address with four parts, so a shortened form
// such as "10.1" is refused.
bool isIPv4(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isIPv6(const std::string& host) {
    in6_addr address{};
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

// Kept apart from the object and owned through a shared pointer, so that a task still waiting on
// the main executor can tell by a weak pointer whether the object is gone.
struct LibraryDiscovery::State {
    std::vector<Found> found;
    OnChange onChange;
};

LibraryDiscovery::LibraryDiscovery(std::shared_ptr<MainExecutor> main,
                                   std::unique_ptr<BonjourBrowser> browser)
    : main_(std::move(main)), browser_(std::move(browser)), state_(std::make_shared<State>()) {}

LibraryDiscovery::~LibraryDiscovery() = default;

void LibraryDiscovery::start() {
    // Without a browser the flag stays false and the list stays empty.
    if (started_ || !browser_)
        return;
    started_ = true;
    browser_->start(std::string(BoxHTTP::bonjourType),
                    [main = main_, weak = std::weak_ptr<State>(state_)](
                        std::vector<BonjourBrowser::Result> results) {
                        std::vector<Found> libraries;
                        for (const auto& result : results)
                            if (auto library = found(result))
                                libraries.push_back(std::move(*library));
                        main->post([weak, libraries = std::move(libraries)]() mutable {
                            // The locked pointer keeps the state alive until the callback returns,
                            // even when the callback destroys this object.
                            const auto state = weak.lock();
                            if (!state)
                                return;
                            state->found = listed(std::move(libraries));
                            if (state->onChange)
                                state->onChange(state->found);
                        });
                    });
}

void LibraryDiscovery::setOnChange(OnChange onChange) { state_->onChange = std::move(onChange); }

const std::vector<LibraryDiscovery::Found>& LibraryDiscovery::found() const {
    return state_->found;
}

std::optional<LibraryDiscovery::Found> LibraryDiscovery::found(const BonjourBrowser::Result& from) {
    if (!from.name || !from.txt)
        return std::nullopt;
    const auto& txt = *from.txt;
    const auto host = txt.find("host");
    const auto id = txt.find("id");
    if (host == txt.end() || id == txt.end())
        return std::nullopt;
    // The host is checked before it is put into the URL, since a text such as "box/path" would
    // change what the URL means.
    if (!acceptableHost(host->second))
        return std::nullopt;
    unsigned port = BoxHTTP::defaultPort;
    // A missing or unreadable port does not discard the advertisement; the default port is used
    // instead.
    if (const auto text = txt.find("port"); text != txt.end())
        port = portOf(text->second).value_or(BoxHTTP::defaultPort);
    const std::string hostPart = isIPv6(host->second) ? "[" + host->second + "]" : host->second;
    return Found{*from.name, id->second, "http://" + hostPart + ":" + std::to_string(port)};
}

// Entries are equal only when name, id and URL all match, so one library advertised at two
// addresses is listed twice. The stable sort leaves entries of the same name in the order they
// came.
std::vector<LibraryDiscovery::Found> LibraryDiscovery::listed(std::vector<Found> found) {
    std::vector<Found> unique;
    for (auto& entry : found)
        if (std::find(unique.begin(), unique.end(), entry) == unique.end())
            unique.push_back(std::move(entry));
    // std::string compares bytes, and UTF-8 byte order is code-point order.
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Found& a, const Found& b) { return a.name < b.name; });
    return unique;
}

bool LibraryDiscovery::acceptableHost(const std::string& host) {
    return isDNSName(host) || isIPv4(host) || isIPv6(host);
}

}  // namespace quillmere
