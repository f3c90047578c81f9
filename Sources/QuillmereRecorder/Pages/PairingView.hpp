#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "QuillmereTransfer/Box/Box.hpp"
#include "QuillmereTransfer/Crypto/Card.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QHideEvent;
class QVBoxLayout;

namespace quillmere {

struct RecorderContext;
class FormSection;
class SettingsForm;
class TailnetSection;

/// The recorder's page "登録と送り先": this recorder's name, the library it sends to with its
/// pairing state and check code, the libraries found on the local network, the address field
/// (an address or a P2P node code), the library that answered hello, and the tailnet section.
///
/// Pairing takes two steps on this page: "登録を申し込む" hands this recorder's card to the
/// library, which then lists the request beside the check code; only after the user confirmed
/// that the library shows the same number ("同じ数字です") does the library become the
/// destination. Nothing is uploaded to a library before that.
///
/// The page keeps only the texts of its two fields. While it is shown it runs one send cycle at
/// once and then one every 5 seconds after the previous one ended.
class PairingView : public QWidget {
public:
    /// Runs `work` on the main thread after `seconds`.
    using Scheduler = std::function<void(double seconds, std::function<void()> work)>;
    static constexpr double cycleInterval = 5;

    /// `scheduler`: the page's timer; empty, a single-shot Qt timer.
    explicit PairingView(RecorderContext& context, QWidget* parent = nullptr,
                         Scheduler scheduler = {});
    ~PairingView() override;

    /// What the text of the address field asks for: a P2P node code (tried first), a library
    /// address, or nothing usable.
    struct Target {
        enum class Kind { node, address, unusable };
        Kind kind = Kind::unusable;
        std::string value;  // the 64 lower-case digits, or the address
        bool operator==(const Target&) const = default;
    };
    static Target target(const std::string& typed);
    /// Whether "つなぐ" is enabled: the text holds more than spaces (of any width) and tabs.
    static bool canConnect(const QString& typed);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void connectToAddress();
    void refreshStatus();
    void rebuildDestination();
    void rebuildFound();
    void rebuildLower();
    QWidget* candidateRow();
    void cycleLoop(std::uint64_t generation);
    std::string computerName() const;

    RecorderContext& context_;
    Scheduler scheduler_;
    /// Raised at every show and hide: a cycle planned under an older number is dropped.
    std::uint64_t shown_ = 0;
    /// The name on the status's own card when last looked at; only a change refills the field.
    std::optional<std::string> seenName_;
    /// What the rows last showed of the status: a send cycle that changes none of it (most do
    /// not) leaves the rows, and a button under the pointer, in place.
    struct Shown {
        std::optional<Card> me, library;
        std::optional<std::string> url, route, sendError;
        Box::PairingStatus libraryStatus = Box::PairingStatus::none;
        bool reachable = false, keyChanged = false;
        std::int64_t waiting = 0;
        bool operator==(const Shown&) const = default;
    };
    std::optional<Shown> shownStatus_;

    SettingsForm* form_ = nullptr;
    QLineEdit* name_ = nullptr;
    QWidget* idRow_ = nullptr;
    QLabel* id_ = nullptr;
    FormSection* destination_ = nullptr;
    QVBoxLayout* destinationRows_ = nullptr;
    FormSection* choose_ = nullptr;
    QLabel* chooseHeader_ = nullptr;
    QVBoxLayout* found_ = nullptr;
    QLineEdit* address_ = nullptr;
    QPushButton* connect_ = nullptr;
    QVBoxLayout* lower_ = nullptr;
    TailnetSection* tailnet_ = nullptr;
};

}  // namespace quillmere
