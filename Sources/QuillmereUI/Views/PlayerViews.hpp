#pragma once

#include <QSlider>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/Records/Segment.hpp"
#include "QuillmereUI/Browser/BrowserRecords.hpp"
#include "QuillmereUI/Browser/Highlight.hpp"

class QAbstractButton;
class QComboBox;
class QLabel;
class QStackedWidget;

namespace quillmere {

class AudioPlayer;
class ConversationBrowser;
class SelectableMarkedText;

/// One transcript line: its time, its speaker, its text with the terms marked; highlighted while
/// it is the line being played; a click on a playable line plays from its start.
class SegmentRow : public QWidget {
public:
    struct Options {
        bool isCurrent = false;
        bool playable = false;
        bool speakerColumn = false;
        bool showSpeaker = false;
    };
    SegmentRow(const Segment& segment, const std::vector<std::string>& terms, Options options,
               std::function<void()> onTap, QWidget* parent = nullptr);

    const Segment& segment() const { return segment_; }
    bool isCurrent() const { return options_.isCurrent; }
    void setCurrent(bool current);
    /// Marks other terms in the text, in place.
    void setTerms(const std::vector<std::string>& terms);
    /// The text as shown, with its marks.
    const HighlightedText& marked() const;
    /// The height a row asks for at `width`, measured without making one: the text in
    /// `textFont` wrapped in what the time and speaker columns leave of the width, and at least
    /// `lineHeight(speakerColumn)`.
    static int measuredHeight(const QString& text, bool speakerColumn, int width,
                              const QFont& textFont, int lineHeight);
    /// The height of a row whose text takes one line of `textFont`'s height or less.
    static int lineHeight(bool speakerColumn);
    /// The width the text gets in a row of `width`.
    static int textWidth(bool speakerColumn, int width);
    /// Inner space above and below the row's columns.
    static constexpr int marginY = 4;
    bool hovering() const { return hovering_; }
    /// The speaker column's text ("" on lines that show no name), or none without the column.
    std::optional<QString> speakerText() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void tap();

    Segment segment_;
    Options options_;
    std::function<void()> onTap_;
    bool hovering_ = false;
    QLabel* speaker_ = nullptr;
    SelectableMarkedText* text_ = nullptr;
    QPoint pressedAt_;
};

/// The player's position slider. It never moves its value by itself: a click on the track, the
/// arrow keys (5 seconds back or on), Home and End ask for a seek through `onSeek` (in slider
/// units), and the bar then shows where the player went. Dragging the knob works as in any
/// slider; the wheel and the page keys are left to the window.
class SeekSlider : public QSlider {
public:
    explicit SeekSlider(std::function<void(int value)> onSeek, QWidget* parent = nullptr);
    /// The value under a point of the track.
    int valueAt(const QPoint& point) const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    std::function<void(int)> onSeek_;
};

/// The playback controls under the transcript of one conversation: skip back and forward, play
/// and pause, position, slider, length, rate and the player's error.
class PlayerBar : public QWidget {
public:
    /// The rates offered, in order.
    static const std::vector<float>& rates();
    /// "0.75倍", "1倍", "1.2倍" (1.25 with two significant digits), "1.5倍", "2倍".
    static QString rateLabel(float rate);

    PlayerBar(ConversationBrowser& browser, std::int64_t conversationID, AudioStatus audio,
              double duration, QWidget* parent = nullptr);

    QAbstractButton* backButton() const { return back_; }
    QAbstractButton* playButton() const { return play_; }
    QAbstractButton* forwardButton() const { return forward_; }
    QSlider* slider() const { return slider_; }
    QComboBox* ratePicker() const { return rate_; }
    QLabel* positionLabel() const { return position_; }
    QLabel* lengthLabel() const { return length_; }
    QLabel* errorLabel() const { return error_; }
    /// What the play button shows: "play.fill", "pause.fill" or "fetching".
    QString playLook() const;
    const std::optional<double>& scrubbing() const { return scrubbing_; }

private:
    bool holds() const;
    double length() const;
    void refresh();
    /// Moves this conversation's play head to `time`, starting the conversation when the player
    /// holds another one.
    void seekTo(double time);

    ConversationBrowser& browser_;
    AudioPlayer& player_;
    std::int64_t conversationID_;
    AudioStatus audio_;
    double duration_;
    std::optional<double> scrubbing_;
    QAbstractButton* back_;
    QAbstractButton* play_;
    QAbstractButton* forward_;
    QStackedWidget* playLabel_;
    QLabel* position_;
    SeekSlider* slider_;
    QLabel* length_;
    QComboBox* rate_;
    QLabel* error_;
    bool applying_ = false;
};

}  // namespace quillmere
