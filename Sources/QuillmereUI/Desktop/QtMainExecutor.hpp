#pragma once

#include <QObject>

#include <functional>

#include "QuillmereCore/System/MainExecutor.hpp"

namespace quillmere {

/// Runs posted work on the thread of the Qt application (the main thread), in the order posted,
/// from the event loop. Work posted after the application object is gone is dropped.
class QtMainExecutor : public MainExecutor {
public:
    void post(std::function<void()> work) override;
};

}  // namespace quillmere
