#pragma once

#include <memory>

#include "QuillmereRecorder/BonjourBrowser.hpp"

namespace quillmere {

/// The browser over the Avahi daemon (D-Bus system bus), on a poll thread of its own. Without a
/// daemon it waits for one; when the daemon restarts, the browser is made again on the new one.
/// Each advertisement is resolved for its TXT record; the set is reported after every addition,
/// removal, and once the daemon has told all it knows for now.
class AvahiBrowser : public BonjourBrowser {
public:
    AvahiBrowser();
    AvahiBrowser(const AvahiBrowser&) = delete;
    AvahiBrowser& operator=(const AvahiBrowser&) = delete;
    ~AvahiBrowser() override;

    /// The handler runs on the poll thread; it must not call back into this browser.
    void start(const std::string& type, Handler handler) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
