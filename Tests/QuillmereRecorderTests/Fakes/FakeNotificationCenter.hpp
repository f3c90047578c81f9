/*
 * Records notification calls in memory and answers them from values the test sets. All state sits
 * in Shared, so a test holding the same pointer can change answers, read the records and call the
 * click handler after giving the fake away. Nothing here locks, so calls and reads must not
 * overlap across threads.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereRecorder/NotificationCenter.hpp"

namespace quillmere::testing {

/// A notification centre that records what it is asked and answers as the test says.
class FakeNotificationCenter : public NotificationCenter {
public:
    struct Shared {
        Authorization authorization = Authorization::authorized;
        std::optional<Authorization> answerToRequest;  // what asking the user turns it into
        int requests = 0;
        std::set<std::string> refused;  // identifiers whose add fails
        std::vector<Request> added;
        std::vector<std::vector<std::string>> removed;
        std::function<void(const std::string&)> onClick;
    };
    explicit FakeNotificationCenter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    Authorization authorization() override { return shared_->authorization; }
    void requestAuthorization() override {
        ++shared_->requests;
        // Without a planned answer the authorization stays as it was, but the request is still
        // counted.
        if (shared_->answerToRequest)
            shared_->authorization = *shared_->answerToRequest;
    }
    bool add(const Request& request) override {
        // A refused request leaves no trace in added.
        if (shared_->refused.contains(request.identifier))
            return false;
        shared_->added.push_back(request);
        return true;
    }
    void remove(const std::vector<std::string>& identifiers) override {
        // Each call is kept as its own batch, and added is not reduced.
        shared_->removed.push_back(identifiers);
    }
    void setOnClick(std::function<void(const std::string&)> onClick) override {
        shared_->onClick = std::move(onClick);
    }

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillmere::testing
