#include "QuillmereDirect/RelayShares.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace quillmere {

void RelayShares::roll(Clock::time_point now) {
    if (!started_) {
        windowStart_ = now;
        started_ = true;
        return;
    }
    if (now - windowStart_ < options_.window)
        return;
    // After a window without a turn there is nothing to go by: the one that ended counts as
    // empty.
    const bool adjacent = now - windowStart_ < 2 * options_.window;
    std::vector<Clock::duration> used;
    if (adjacent)
        for (const auto& [key, r] : receivers_)
            if (r.used.now > Clock::duration{})
                used.push_back(r.used.now);
    // What went beyond the part of the window that ended is held against the next; a window
    // without a turn has made up for it.
    const auto carry = [&](Use& u, Clock::duration part) {
        u.beyond = part == Clock::duration::max() || !adjacent
                       ? Clock::duration{}
                       : std::max(Clock::duration{}, u.beyond + u.now - part);
        u.now = {};
    };
    for (auto it = receivers_.begin(); it != receivers_.end();) {
        Receiver& r = it->second;
        const bool sent = r.used.now > Clock::duration{};
        const auto senders = static_cast<Clock::rep>(std::max<std::size_t>(r.senders.size(), 1));
        const auto senderPart = part_ == Clock::duration::max() ? part_ : part_ / senders;
        carry(r.used, part_);
        r.sendersBefore = 0;
        for (auto s = r.senders.begin(); s != r.senders.end();) {
            const bool counted = s->second.now > Clock::duration{};
            carry(s->second, senderPart);
            if (counted && adjacent)
                ++r.sendersBefore;
            s = s->second.beyond > Clock::duration{} || (counted && adjacent) ? std::next(s)
                                                                              : r.senders.erase(s);
        }
        it = (sent && adjacent) || r.used.beyond > Clock::duration{} ? std::next(it)
                                                                     : receivers_.erase(it);
    }
    // The level that the endpoints' use in the window that ended, each cut down to it, adds up
    // to the time forwarding may take: those below it keep what they used, and a busier one
    // gets what they left. When all of them together used less, the busiest may grow into the
    // rest.
    part_ = Clock::duration::max();
    if (!used.empty()) {
        std::sort(used.begin(), used.end());
        auto left = std::chrono::duration_cast<Clock::duration>(options_.window * options_.busiest);
        const auto all = std::accumulate(used.begin(), used.end(), Clock::duration{});
        part_ = used.back() + left - std::min(left, all);
        for (std::size_t i = 0; i < used.size(); ++i) {
            const auto others = static_cast<Clock::rep>(used.size() - i);
            if (used[i] * others >= left) {
                part_ = left / others;
                break;
            }
            left -= used[i];
        }
    }
    windowStart_ = adjacent ? windowStart_ + options_.window : now;
}

void RelayShares::charge(const NodePublicKey& receiver, const Address& sender,
                         Clock::duration spent, Clock::time_point now) {
    roll(now);
    Receiver& r = receivers_[receiver];
    r.used.now += spent;
    r.senders[sender].now += spent;
}

RelayShares::Clock::duration RelayShares::rest(const NodePublicKey& receiver, const Address& sender,
                                               Clock::time_point now) {
    roll(now);
    const auto it = receivers_.find(receiver);
    if (part_ == Clock::duration::max() || it == receivers_.end())
        return {};
    const Receiver& r = it->second;
    if (r.used.now + r.used.beyond <= part_)
        return {};
    const auto s = r.senders.find(sender);
    if (s == r.senders.end())
        return {};
    const auto sendingNow = static_cast<std::size_t>(
        std::count_if(r.senders.begin(), r.senders.end(),
                      [](const auto& e) { return e.second.now > Clock::duration{}; }));
    const auto senders =
        static_cast<Clock::rep>(std::max<std::size_t>({r.sendersBefore, sendingNow, 1}));
    if (s->second.now + s->second.beyond <= part_ / senders)
        return {};
    return windowStart_ + options_.window - now;
}

RelayShares::Clock::duration RelayShares::part(Clock::time_point now) {
    roll(now);
    return part_;
}

}  // namespace quillmere
