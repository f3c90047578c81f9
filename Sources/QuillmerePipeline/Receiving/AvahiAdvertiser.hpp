#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QuillmerePipeline/Receiving/BonjourAdvertiser.hpp"

namespace quillmere {

/// The advertiser over the Avahi daemon (D-Bus system bus), on a poll thread of its own. When no
/// daemon runs it reports `unavailable` and publishes as soon as one appears; a daemon that goes
/// away is waited for again. A name already taken on the network is replaced by Avahi's
/// alternative ("name #2", …) until one is free.
class AvahiAdvertiser : public BonjourAdvertiser {
public:
    AvahiAdvertiser();  // never fails; without a daemon it waits for one
    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;
    ~AvahiAdvertiser() override;

    /// The handler runs on the poll thread; it must not call back into this advertiser.
    void advertise(const Service& service, Handler handler) override;
    void withdraw() override;
    std::optional<std::string> localHostName() override;

    /// The daemon's host name, asked once without waiting; none when no daemon answers.
    static std::optional<std::string> daemonHostName();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
