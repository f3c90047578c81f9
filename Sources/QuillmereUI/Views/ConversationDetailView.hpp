#pragma once

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Records/Conversation.hpp"
#include "QuillmereCore/Records/Segment.hpp"
#include "QuillmereCore/Speakers/SpeakerRecords.hpp"
#include "QuillmereUI/Browser/BrowserRecords.hpp"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace quillmere {

class ConversationBrowser;
class PlayerBar;
class SegmentRow;
class TranscriptModel;
class TranscriptView;
class UserDefaults;

/// The detail column for one conversation: header (title, facts, speakers, failure and audio
/// lines), the transcript of one engine that follows playback, and the player bar.
class ConversationDetailView : public QWidget {
public:
    ConversationDetailView(ConversationBrowser& browser, std::int64_t conversationID,
                           UserDefaults& defaults, QWidget* parent = nullptr);
    ~ConversationDetailView() override;

    std::int64_t conversationID() const { return conversationID_; }
    /// Reads the conversation and everything shown; runs each time the view comes on screen.
    void load();

    const std::optional<Conversation>& conversation() const { return conversation_; }
    const std::vector<std::string>& engines() const { return engines_; }
    const std::optional<std::string>& engine() const { return engine_; }
    /// Shows another engine's transcript.
    void setEngine(std::optional<std::string> engine);
    const std::vector<Segment>& segments() const { return segments_; }
    const AudioStatus& audio() const { return audio_; }
    bool followPlayback() const { return followPlayback_; }
    void setFollowPlayback(bool follow);
    const std::optional<std::int64_t>& jumpedID() const { return jumpedID_; }
    /// The segment under the play head.
    std::optional<std::int64_t> currentSegmentID() const;

    // Title editing.
    bool editingTitle() const { return editingTitle_; }
    void beginEditingTitle();
    QLineEdit* titleField() const { return titleField_; }
    void saveTitle();

    // Parts, for the window and for tests.
    /// The transcript's column; none while there are no segments.
    TranscriptView* transcript() const { return scroll_; }
    /// The transcript's rows: every segment with its marks and whether it is current.
    const TranscriptModel& transcriptModel() const { return *model_; }
    /// The row widgets that exist now: those of the lines in view.
    std::vector<SegmentRow*> rows() const;
    PlayerBar* playerBar() const { return playerBar_; }
    QWidget* header() const { return header_; }
    /// The row that was last scrolled into the centre, and whether it was animated.
    std::optional<std::int64_t> lastCentred() const { return lastCentred_; }
    bool lastCentredAnimated() const { return lastCentredAnimated_; }
    /// How long a jump's highlight stays (2 seconds).
    void setJumpHighlightMilliseconds(int milliseconds) { jumpMilliseconds_ = milliseconds; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void rebuildHeader();
    void rebuildTranscript();
    void queryChanged();
    void loadSegments();
    void updateCurrent();
    void onJumpRequest();
    void centre(std::int64_t segmentID, bool animated);
    std::optional<std::int64_t> lastStartingBy(double time) const;
    bool canEdit() const;

    ConversationBrowser& browser_;
    std::int64_t conversationID_;
    UserDefaults& defaults_;
    std::optional<Conversation> conversation_;
    std::vector<std::string> engines_;
    std::optional<std::string> engine_;
    std::vector<Segment> segments_;
    AudioStatus audio_ = AudioStatus::unavailable("");
    bool followPlayback_ = true;
    std::optional<std::int64_t> jumpedID_;
    bool editingTitle_ = false;
    std::vector<ConversationSpeaker> speakers_;
    std::optional<std::int64_t> shownCurrent_;
    std::optional<std::int64_t> lastCentred_;
    bool lastCentredAnimated_ = false;
    int jumpMilliseconds_ = 2000;
    std::uint64_t queryGeneration_ = 0;
    std::unique_ptr<TranscriptModel> model_;

    QVBoxLayout* layout_;
    QWidget* header_ = nullptr;
    QLineEdit* titleField_ = nullptr;
    QWidget* transcriptBox_ = nullptr;
    TranscriptView* scroll_ = nullptr;
    QCheckBox* follow_ = nullptr;
    PlayerBar* playerBar_ = nullptr;
};

}  // namespace quillmere
