#pragma once

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "QuillmereCore/Store/Store.hpp"
#include "QuillmereRecorder/BootClock.hpp"
#include "QuillmereSender/Sender.hpp"

namespace quillmere {

struct RecorderContext;
class SettingsForm;

/// The page of the conversations the library mirrors to this computer and of the commands that
/// register the outside AI tool with AI clients. It holds no state: the form is built again
/// whenever the model's status changes. While the page is shown it asks the model for a fresh
/// status at once and every 5 seconds (on the model's boot clock), and stops when it is hidden.
class MirrorView : public QWidget {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds refreshInterval{5};

    explicit MirrorView(RecorderContext& context, QWidget* parent = nullptr);
    ~MirrorView() override;

    /// The period row: "—" without a mirror state or before the first batch of a library, "全部"
    /// for no limit, else "直近" + days + "日".
    static std::string scopeLabel(const std::optional<Store::MirrorState>& mirror);
    /// The rights row: the granted rights joined by "・" once the library has granted the mirror
    /// right, else that the right is not yet confirmed with `libraryName`.
    static std::string accessLabel(const std::optional<Sender::Status>& status,
                                   const std::string& libraryName);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    void refreshLoop(std::uint64_t generation);

    RecorderContext& context_;
    SettingsForm* form_ = nullptr;
    /// Raised at every show and hide, so that a wait planned while shown earlier does nothing.
    std::uint64_t shown_ = 0;
    std::unique_ptr<BootClock::Timer> nextRefresh_;
};

}  // namespace quillmere
