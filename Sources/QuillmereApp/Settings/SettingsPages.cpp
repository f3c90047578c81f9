/*
 * Answers each question about a settings page from one constant table: its order, stored name,
 * title and symbol. Lookups scan the table by page or by raw name.
 */
#include "QuillmereApp/Settings/SettingsPages.hpp"

namespace quillmere {

namespace {

struct PageInfo {
    SettingsPage page;
    std::string_view raw;
    std::string_view title;
    std::string_view symbol;
};

// The row order is the sidebar order. Changing a raw name makes settingsPageFromRaw() return none
// for text stored under the old one.
constexpr PageInfo pages[] = {
    {SettingsPage::general, "general", "一般", "gearshape"},
    {SettingsPage::recording, "recording", "録音", "mic"},
    {SettingsPage::transcription, "transcription", "文字起こし", "waveform"},
    {SettingsPage::importing, "importing", "取り込み", "square.and.arrow.down"},
    {SettingsPage::speakers, "speakers", "話者", "person.2.wave.2"},
    {SettingsPage::retention, "retention", "保存と安全", "externaldrive"},
    {SettingsPage::devices, "devices", "ほかの機器", "laptopcomputer.and.arrow.down"},
    {SettingsPage::ai, "ai", "AI 連携", "sparkles"},
};

const PageInfo& info(SettingsPage page) {
    for (const auto& entry : pages) {
        if (entry.page == page)
            return entry;
    }
    // A page without a row borrows those of `general`, so a new page needs its row here.
    return pages[0];
}

}  // namespace

const std::vector<SettingsPage>& allSettingsPages() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<SettingsPage> all = [] {
        std::vector<SettingsPage> list;
        for (const auto& entry : pages)
            list.push_back(entry.page);
        return list;
    }();
    return all;
}

std::string_view toRaw(SettingsPage page) { return info(page).raw; }

std::optional<SettingsPage> settingsPageFromRaw(std::string_view raw) {
    for (const auto& entry : pages) {
        if (entry.raw == raw)
            return entry.page;
    }
    return std::nullopt;
}

std::string_view title(SettingsPage page) { return info(page).title; }
std::string_view symbol(SettingsPage page) { return info(page).symbol; }

}  // namespace quillmere
