#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "QuillmereCore/Records/Stage.hpp"
#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereCore/System/Date.hpp"
#include "QuillmereCore/System/UUID.hpp"

namespace quillmere {

/// An entry that an application adds to a menu or a row of buttons. The title is shown unchanged
/// and is also the entry's identity, so the titles within one list are distinct.
struct MenuItem {
    std::string title;
    /// Runs on the main thread; takes nothing and answers nothing.
    std::function<void()> action;

    MenuItem(std::string title, std::function<void()> action)
        : title(std::move(title)), action(std::move(action)) {}
    const std::string& id() const { return title; }
};

/// Where a conversation's audio is at this moment.
struct AudioStatus {
    enum class Kind { local, unavailable, remote };
    Kind kind = Kind::unavailable;
    /// `local`: a readable audio file.
    std::string path;
    /// `local`: the conversation time at which the file begins (file time = conversation time −
    /// offset).
    double offset = 0;
    /// `unavailable`: why, as a whole sentence for the user.
    std::string reason;

    static AudioStatus local(std::string path, double offset) {
        return {Kind::local, std::move(path), offset, {}};
    }
    static AudioStatus unavailable(std::string reason) {
        return {Kind::unavailable, {}, 0, std::move(reason)};
    }
    static AudioStatus remote() { return {Kind::remote, {}, 0, {}}; }

    /// False only for `unavailable`: remote audio can still be fetched and played.
    bool playable() const { return kind != Kind::unavailable; }
    bool operator==(const AudioStatus&) const = default;
};

/// Progress of the processing job behind one list row.
struct JobProgress {
    Stage stage = Stage::transcribe;
    /// Share of the stage done (0 to 1), when the stage reports one.
    std::optional<double> fraction = std::nullopt;
    bool operator==(const JobProgress&) const = default;
};

/// A list row's key in the progress table. A recording being processed may not belong to a
/// stored conversation yet, so rows are matched by where and when the audio began, not by id.
struct RowKey {
    std::string source;
    Date startedAt;
    bool operator==(const RowKey&) const = default;
};

/// A request to scroll the transcript to a time. Each request has an identity of its own, so two
/// requests for the same place are different and each one is acted on.
struct JumpRequest {
    std::int64_t conversationID = 0;
    /// Seconds of conversation time.
    double time = 0;
    UUID id = UUID::random();

    JumpRequest(std::int64_t conversationID, double time)
        : conversationID(conversationID), time(time) {}
    bool operator==(const JumpRequest&) const = default;
};

/// The list's date filter.
enum class Period { all, today, week, month, custom };
/// "all", "today", "week", "month", "custom".
std::string_view toRaw(Period value);
template <> std::optional<Period> fromRaw<Period>(std::string_view raw);
template <> std::span<const Period> allCases<Period>();
/// "すべて", "今日", "直近7日", "直近30日", "期間を指定".
std::string_view label(Period value);
/// Identifies entries of pickers: the raw text.
inline std::string_view id(Period value) { return toRaw(value); }

}  // namespace quillmere

template <> struct std::hash<quillmere::RowKey> {
    std::size_t operator()(const quillmere::RowKey& key) const noexcept;
};
