#pragma once

#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "QuillmereApp/Views/NameVoicesSheet.hpp"
#include "QuillmereCore/Speakers/SpeakerRecords.hpp"
#include "QuillmereUI/Browser/ConversationBrowser.hpp"

class QMenu;
class QToolButton;

namespace quillmere {

class AppModel;

/// The line of a conversation's speakers above its transcript: one menu button per speaker that
/// plays a sample of the voice, gives it a person's name (an existing person or a new one
/// through the name voices sheet) or takes the name away. The menus follow the model's people.
class SpeakerBar : public QWidget {
    Q_OBJECT

public:
    SpeakerBar(AppModel& model, std::int64_t conversationID,
               std::vector<ConversationSpeaker> speakers, bool playable, QWidget* parent = nullptr);

    /// What the browser's detail view calls to make the bar; makes nothing once the model has
    /// gone.
    static ConversationBrowser::SpeakerBar builder(std::weak_ptr<AppModel> model);

    /// The button's text: the speaker's name, marked "（自動）" when a voice print chose it.
    static QString title(const ConversationSpeaker& speaker);
    /// The button's tooltip: how long the voice speaks, the similarity of an automatic match and
    /// why a short unnamed voice is never named by itself.
    static QString help(const ConversationSpeaker& speaker);

    std::int64_t conversationID() const { return conversationID_; }
    const std::vector<ConversationSpeaker>& speakers() const { return speakers_; }
    /// One button per speaker, in order; each holds its menu.
    const std::vector<QToolButton*>& buttons() const { return buttons_; }
    QMenu* menu(std::size_t index) const;

    /// The naming request whose sheet is open.
    const std::optional<NamingTarget>& naming() const { return naming_.naming(); }
    NameVoicesSheet* sheet() const { return naming_.sheet(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fillMenus();
    void fillMenu(QMenu& menu, const ConversationSpeaker& speaker);
    void startNaming(const ConversationSpeaker& speaker);

    AppModel& model_;
    std::int64_t conversationID_;
    std::vector<ConversationSpeaker> speakers_;
    bool playable_;
    std::vector<QToolButton*> buttons_;
    NamingSheetSlot naming_;
};

}  // namespace quillmere
