#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmerePipeline/Receiving/BonjourAdvertiser.hpp"

namespace quillmere::testing {

/// Keeps what it is asked to publish instead of telling the network; the local host name it
/// reports is set by the test.
class FakeBonjourAdvertiser : public BonjourAdvertiser {
public:
    explicit FakeBonjourAdvertiser(std::optional<std::string> hostName = "studio")
        : hostName_(std::move(hostName)) {}

    void advertise(const Service& service, Handler handler) override {
        std::lock_guard guard(lock_);
        published_.push_back(service);
        current_ = service;
        if (handler)
            handler(Event{State::published, service.name, {}});
    }
    void withdraw() override {
        std::lock_guard guard(lock_);
        current_.reset();
        ++withdrawals_;
    }
    std::optional<std::string> localHostName() override { return hostName_; }

    /// Every service asked for, in order.
    std::vector<Service> published() const {
        std::lock_guard guard(lock_);
        return published_;
    }
    /// What is on the network now.
    std::optional<Service> current() const {
        std::lock_guard guard(lock_);
        return current_;
    }
    int withdrawals() const {
        std::lock_guard guard(lock_);
        return withdrawals_;
    }

private:
    mutable std::mutex lock_;
    std::optional<std::string> hostName_;
    std::vector<Service> published_;
    std::optional<Service> current_;
    int withdrawals_ = 0;
};

}  // namespace quillmere::testing
