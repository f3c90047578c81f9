#pragma once

#include <QAbstractListModel>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "QuillmereCore/Records/Segment.hpp"

namespace quillmere {

/// The transcript of one engine as rows of a list: one row per segment, in time order, with the
/// search terms to mark, the line under the play head or just jumped to, and whether a line shows
/// its speaker. Changing the terms or the marked line tells views which rows changed (and only
/// those), so that they update what they show in place.
class TranscriptModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { segmentIDRole = Qt::UserRole + 1, speakerRole, currentRole, termsRole };

    explicit TranscriptModel(QObject* parent = nullptr);

    /// Replaces every row; the marked line is cleared.
    void setSegments(std::vector<Segment> segments);
    const std::vector<Segment>& segments() const { return segments_; }
    const Segment& segment(int row) const { return segments_[static_cast<std::size_t>(row)]; }
    /// The row of the segment with this id.
    std::optional<int> rowOf(std::int64_t segmentID) const;

    const std::vector<std::string>& terms() const { return terms_; }
    /// Emits `dataChanged` for every row with `termsRole` when the terms differ.
    void setTerms(std::vector<std::string> terms);

    /// The lines shown as current: the one under the play head and the one just jumped to.
    /// Emits `dataChanged` with `currentRole` for the rows whose state changed.
    void setCurrent(std::optional<std::int64_t> playing, std::optional<std::int64_t> jumped);
    bool isCurrent(int row) const;

    /// At least one segment has a speaker.
    bool speakerColumn() const { return speakerColumn_; }
    /// The first line, and each line whose speaker differs from the line before (two absent
    /// speakers count as equal).
    bool showSpeaker(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    void changed(std::optional<std::int64_t> id);

    std::vector<Segment> segments_;
    std::unordered_map<std::int64_t, int> rows_;
    std::vector<std::string> terms_;
    std::optional<std::int64_t> playing_;
    std::optional<std::int64_t> jumped_;
    bool speakerColumn_ = false;
};

}  // namespace quillmere
