#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace quillmere {

/// An executor that runs the work handed to it one piece at a time, in order, on one thread of
/// its own (an Asio io_context with a single runner). Services that own mutable state keep one
/// and do every change of that state there. Work still pending when the queue is destroyed is
/// dropped. The last owner may let go anywhere, also inside a piece of the queue's own work.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    ~SerialQueue();

    const std::string& label() const { return label_; }

    /// Whether the calling thread is this queue's thread.
    bool isCurrent() const;

    /// Runs `work` later on the queue and returns at once.
    void post(std::function<void()> work);

    /// Runs `work` on the queue and waits for it; its result or exception comes back to the
    /// caller. Called on the queue itself it runs `work` in place instead of waiting for itself.
    template <class F> auto sync(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (isCurrent())
            return work();
        std::packaged_task<R()> task(std::forward<F>(work));
        auto result = task.get_future();
        asio::post(*context_, [&task] { task(); });
        return result.get();
    }

    /// The io_context, for timers and other Asio objects that must run on this queue.
    asio::io_context& context() { return *context_; }

private:
    std::string label_;
    // Shared with the queue's thread, so that a queue released from inside its own work leaves
    // the io_context alive until that work has returned and the thread has left `run`.
    std::shared_ptr<asio::io_context> context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace quillmere
