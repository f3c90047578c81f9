/*
 * Holds the segments of a transcript and serves them as list rows. `setSegments` replaces them and
 * everything derived from them within a model reset, while `setTerms` and `setCurrent` announce
 * changes through `dataChanged`, so views can keep their rows. The marked lines are stored as
 * segment ids and looked up as rows when a change is announced.
 */
#include "QuillmereUI/Views/TranscriptModel.hpp"

#include <algorithm>

#include "QuillmereUI/Widgets/ViewSupport.hpp"

namespace quillmere {

TranscriptModel::TranscriptModel(QObject* parent) : QAbstractListModel(parent) {}

void TranscriptModel::setSegments(std::vector<Segment> segments) {
    beginResetModel();
    segments_ = std::move(segments);
    rows_.clear();
    rows_.reserve(segments_.size());
    // If an id occurs twice, `emplace` keeps the first row. The search terms are not touched by a
    // reset.
    for (std::size_t i = 0; i < segments_.size(); ++i)
        rows_.emplace(segments_[i].id, static_cast<int>(i));
    speakerColumn_ = std::any_of(segments_.begin(), segments_.end(),
                                 [](const Segment& s) { return s.speaker.has_value(); });
    playing_.reset();
    jumped_.reset();
    endResetModel();
}

std::optional<int> TranscriptModel::rowOf(std::int64_t segmentID) const {
    const auto found = rows_.find(segmentID);
    if (found == rows_.end())
        return std::nullopt;
    return found->second;
}

void TranscriptModel::setTerms(std::vector<std::string> terms) {
    if (terms == terms_)
        return;
    terms_ = std::move(terms);
    if (!segments_.empty())
        emit dataChanged(index(0), index(rowCount() - 1), {termsRole});
}

void TranscriptModel::setCurrent(std::optional<std::int64_t> playing,
                                 std::optional<std::int64_t> jumped) {
    // The old ids are saved first because the rows losing the mark must be announced too: moving
    // from segment 5 to 6 reports both. Absent and unknown ids are skipped in `changed`.
    const auto oldPlaying = playing_, oldJumped = jumped_;
    playing_ = playing;
    jumped_ = jumped;
    for (const auto& id : {oldPlaying, oldJumped, playing_, jumped_})
        changed(id);
}

void TranscriptModel::changed(std::optional<std::int64_t> id) {
    if (!id)
        return;
    if (const auto row = rowOf(*id))
        emit dataChanged(index(*row), index(*row), {currentRole});
}

bool TranscriptModel::isCurrent(int row) const {
    const std::int64_t id = segment(row).id;
    // An empty optional equals no id, so nothing is marked by default.
    return id == playing_ || id == jumped_;
}

bool TranscriptModel::showSpeaker(int row) const {
    // Testing for row 0 first keeps `row - 1` from going below zero.
    return row == 0 || segment(row).speaker != segment(row - 1).speaker;
}

int TranscriptModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(segments_.size());
}

QVariant TranscriptModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Segment& s = segment(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return qs(s.text);
    case segmentIDRole:
        return QVariant::fromValue<qlonglong>(s.id);
    case speakerRole:
        // Speakers A, A, B give "A", "", "B".
        return showSpeaker(index.row()) && s.speaker ? qs(*s.speaker) : QString();
    case currentRole:
        return isCurrent(index.row());
    // `termsRole` ends here too: it only tags a change, and the terms are read through `terms()`.
    default:
        return {};
    }
}

}  // namespace quillmere
