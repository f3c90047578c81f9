/*
 * Stands in for the system's microphone permission, so that tests choose its status, hold back the
 * answer to a request and count how often it was read or asked for. A request only stores its
 * callback; answer() later takes it out, sets the status and calls it. One mutex guards all the
 * fields.
 */
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "QuillmereApp/MicPermission.hpp"

namespace quillmere::testing {

/// A permission whose answer the test gives: `status()` says what is set; a request waits
/// until `answer()`.
class FakeMicPermission : public MicPermission {
public:
    explicit FakeMicPermission(Status status = Status::authorized) : status_(status) {}

    Status status() override {
        std::lock_guard guard(lock_);
        ++reads_;
        return status_;
    }
    void request(std::function<void(bool granted)> answer) override {
        std::lock_guard guard(lock_);
        ++requests_;
        // One request waits at a time; another takes its place.
        pending_ = std::move(answer);
    }

    void set(Status status, MicProblem problem = MicProblem::unknown) {
        std::lock_guard guard(lock_);
        status_ = status;
        problem_ = problem;
    }
    MicProblem problem() const override {
        std::lock_guard guard(lock_);
        return problem_;
    }
    /// Answers the waiting request; false when none waits.
    bool answer(bool granted) {
        std::function<void(bool)> pending;
        {
            std::lock_guard guard(lock_);
            // Taking the callback out means that a second answer() finds none and returns false.
            pending = std::exchange(pending_, nullptr);
            if (pending)
                status_ = granted ? Status::authorized : Status::denied;
        }
        if (!pending)
            return false;
        // Called after the lock is released: a callback that asks for status() would otherwise
        // deadlock on this mutex.
        pending(granted);
        return true;
    }
    int reads() {
        std::lock_guard guard(lock_);
        return reads_;
    }
    int requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    // Mutable because problem() is const and locks it.
    mutable std::mutex lock_;
    Status status_;
    MicProblem problem_ = MicProblem::unknown;
    int reads_ = 0;
    int requests_ = 0;
    std::function<void(bool)> pending_;
};

}  // namespace quillmere::testing
