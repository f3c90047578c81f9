/*
 * Keeps the texts of the pages in one table that is searched both ways: by page for raw name,
 * label and symbol, by raw name for the page. The order is a separate list, and the sidebar's row
 * numbers are indices into it.
 */
#include "QuillmereRecorder/Shell/RecorderPageInfo.hpp"

#include <array>

namespace quillmere {

namespace {

struct PageInfo {
    RecorderPage page;
    std::string_view raw;
    std::string_view title;
    std::string_view symbol;
};

constexpr std::array<PageInfo, 5> pages{{
    {RecorderPage::recording, "recording", "録音", "waveform"},
    {RecorderPage::pairing, "pairing", "登録と送り先", "link"},
    {RecorderPage::sendFiles, "sendFiles", "ファイルを送る", "tray.and.arrow.up"},
    {RecorderPage::mirror, "mirror", "会話と AI 連携", "sparkles"},
    {RecorderPage::notifications, "notifications", "通知", "bell"},
}};

// A new page belongs here and in `pages`: missing here it gets no sidebar row, missing there it
// shows the recording page's texts.
constexpr std::array<RecorderPage, 5> order{RecorderPage::recording, RecorderPage::pairing,
                                            RecorderPage::sendFiles, RecorderPage::mirror,
                                            RecorderPage::notifications};

const PageInfo& info(RecorderPage page) {
    for (const auto& entry : pages) {
        if (entry.page == page)
            return entry;
    }
    return pages[0];
}

}  // namespace

std::string_view toRaw(RecorderPage page) { return info(page).raw; }

template <> std::optional<RecorderPage> fromRaw<RecorderPage>(std::string_view raw) {
    // The comparison is exact: "mirror" gives the page, "Mirror" gives none.
    for (const auto& entry : pages) {
        if (entry.raw == raw)
            return entry.page;
    }
    return std::nullopt;
}

template <> std::span<const RecorderPage> allCases<RecorderPage>() { return order; }

std::string_view title(RecorderPage page) { return info(page).title; }
std::string_view symbol(RecorderPage page) { return info(page).symbol; }

}  // namespace quillmere
