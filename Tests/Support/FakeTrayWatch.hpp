#pragma once

#include "QuillmereUI/Desktop/TrayWatch.hpp"

namespace quillmere::testing {

/// A desktop whose tray the test puts up and takes away.
class FakeTrayWatch : public TrayWatch {
public:
    explicit FakeTrayWatch(bool there = false) : there_(there) {}

    bool available() const override { return there_; }

    void set(bool there) {
        if (there == there_)
            return;
        there_ = there;
        emit availabilityChanged(there);
    }

private:
    bool there_;
};

}  // namespace quillmere::testing
