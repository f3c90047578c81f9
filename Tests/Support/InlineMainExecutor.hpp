#pragma once

#include <functional>

#include "QuillmereCore/System/MainExecutor.hpp"

namespace quillmere::testing {

/// A main thread for tests that are already on it and want posted work done before `post`
/// returns: paired with a runner that does its work in place, a load off the main thread is
/// applied by the time the call that asked for it returns.
class InlineMainExecutor : public MainExecutor {
public:
    void post(std::function<void()> work) override { work(); }
};

}  // namespace quillmere::testing
