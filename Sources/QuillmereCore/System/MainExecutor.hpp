#pragma once

#include <functional>

namespace quillmere {

/// Where callbacks that must reach the user interface are run: the applications queue them onto
/// their main thread, tests onto a loop they pump themselves. `post` never waits for the work.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    virtual void post(std::function<void()> work) = 0;
};

}  // namespace quillmere
