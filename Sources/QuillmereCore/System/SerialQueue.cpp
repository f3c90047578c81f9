#include "QuillmereCore/System/SerialQueue.hpp"

#include <pthread.h>

namespace quillmere {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), context_(std::make_shared<asio::io_context>()),
      guard_(asio::make_work_guard(*context_)) {
    // The kernel keeps at most 15 characters of a thread name; the tail of a reverse-DNS label
    // is the telling part.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    thread_ = std::thread([context = context_, name = std::move(name)] {
        pthread_setname_np(pthread_self(), name.c_str());
        context->run();
    });
}

SerialQueue::~SerialQueue() {
    guard_.reset();
    context_->stop();
    if (thread_.get_id() == std::this_thread::get_id())
        // The last owner let go from inside a piece of this queue's own work: the thread ends
        // by itself once that work returns, and cannot wait for itself. It holds the io_context
        // until then.
        thread_.detach();
    else if (thread_.joinable())
        thread_.join();
}

bool SerialQueue::isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

void SerialQueue::post(std::function<void()> work) { asio::post(*context_, std::move(work)); }

}  // namespace quillmere
