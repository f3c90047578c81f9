#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuillmereCore/System/MainExecutor.hpp"
#include "QuillmereRecorder/NotificationCenter.hpp"

namespace quillmere {

/// The recorder's only link to the desktop's notifications: posts the watch alerts, withdraws
/// those whose problem is over, posts the test notification and acts on clicks. Main thread only.
/// Without a notification service nothing is ever posted.
class Notifier {
public:
    enum class Permission { unknown, allowed, denied, notDetermined };

    /// One notification to post.
    struct Alert {
        std::string identifier;  // "watch." + kind name, "watch.summary" or "watch.test"
        std::string title;
        std::string body;
        bool operator==(const Alert&) const = default;
    };

    static constexpr const char* threadIdentifier = "watch";
    static constexpr const char* testIdentifier = "watch.test";
    static constexpr const char* testTitle = "Quillmere Recorder の通知";
    static constexpr const char* testBody =
        "通知はこのように出ます。発表中は出さずにためて、終わってから出します";

    /// Looks for the desktop's notification service; null when none answers.
    using FindCenter = std::function<std::unique_ptr<NotificationCenter>()>;

    /// `center` may be null (no service). `openPrivacy` opens the settings named by an anchor
    /// ("Privacy_Microphone", "Privacy_ScreenCapture") when the user clicks an alert about them.
    /// `find`, when given, is asked again at every reading of the permission while there is no
    /// service, so that a service started after the recorder is used from then on.
    Notifier(std::unique_ptr<NotificationCenter> center, std::shared_ptr<MainExecutor> main,
             std::function<void(const std::string& anchor)> openPrivacy, FindCenter find = {});
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;
    ~Notifier();

    bool hasCenter() const;
    Permission permission() const;

    /// Reads the permission, stores and returns it; `unknown` without a service (one is looked
    /// for first).
    Permission refreshPermission();
    /// The permission, after asking the user once when it was never decided.
    Permission settlePermission();
    /// Withdraws `withdraw` at once; posts `post` in order in a task on the main executor, when
    /// notifications are allowed. A post that fails does not stop the ones after it.
    void deliver(const std::vector<std::string>& withdraw, const std::vector<Alert>& post);
    /// Posts the test notification; true when the service took it.
    bool test();

    static NotificationCenter::Request request(const Alert& alert);
    static Permission permissionOf(NotificationCenter::Authorization authorization);
    /// The settings anchor a click on the notification opens, or empty.
    static std::string anchorFor(const std::string& identifier);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<MainExecutor> main_;
};

}  // namespace quillmere
