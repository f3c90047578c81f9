#pragma once

#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Records/Conversation.hpp"

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillmere {

class ConversationBrowser;

/// The inspector beside the detail: the conversation's summary and its minutes (per engine when
/// there are several), the button that makes them, and time links that jump into the transcript.
class SummaryPanel : public QWidget {
public:
    /// The user default that says whether the panel is shown.
    static const QString shownKey;

    /// What pressing a link did.
    enum class LinkOutcome { jumped, desktop, ignored };
    /// Opens a link outside the panel (the desktop's browser, or this application's own URL
    /// handling for its scheme).
    using OpenLink = std::function<void(const QUrl&)>;

    SummaryPanel(ConversationBrowser& browser, std::int64_t conversationID, OpenLink openLink = {},
                 QWidget* parent = nullptr);

    std::int64_t conversationID() const { return conversationID_; }
    /// Reads the conversation, whether it has text, its engines and their minutes.
    void load();

    const std::optional<Conversation>& conversation() const { return conversation_; }
    bool hasText() const { return hasText_; }
    const std::vector<std::string>& engines() const { return engines_; }
    const std::map<std::string, std::string>& byEngine() const { return byEngine_; }
    const std::optional<std::string>& picked() const { return picked_; }
    void pick(const std::string& engine);
    /// The engine whose minutes are shown.
    std::optional<std::string> shownEngine() const;

    /// A link pressed in the panel: a time link of this conversation jumps (and plays when the
    /// audio can be played); quillmere links of other conversations and http(s) links are
    /// opened outside; any other scheme is ignored.
    LinkOutcome openLink(const QUrl& url);

    // Parts, for tests.
    QPushButton* makeButton() const { return make_; }
    QWidget* enginePicker() const { return picker_; }
    /// The texts shown in the minutes section under its header (minutes or explanation).
    QString minutesText() const;
    QString summaryText() const;
    QLabel* reasonLabel() const { return reason_; }
    QLabel* noteLabel() const { return note_; }

private:
    void rebuild();
    QWidget* textBlock(const std::string& text);

    ConversationBrowser& browser_;
    std::int64_t conversationID_;
    OpenLink openLink_;
    std::optional<Conversation> conversation_;
    bool hasText_ = false;
    std::vector<std::string> engines_;
    std::map<std::string, std::string> byEngine_;
    std::optional<std::string> picked_;

    QVBoxLayout* content_;
    QPushButton* make_ = nullptr;
    QWidget* picker_ = nullptr;
    QWidget* summaryBlock_ = nullptr;
    QWidget* minutesBlock_ = nullptr;
    QLabel* reason_ = nullptr;
    QLabel* note_ = nullptr;
};

}  // namespace quillmere
