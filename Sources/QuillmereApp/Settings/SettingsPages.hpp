#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "QuillmereApp/AppModel.hpp"

namespace quillmere {

/// The eight pages in sidebar order.
const std::vector<SettingsPage>& allSettingsPages();
/// "general", "recording", … as the page is named in stored text.
std::string_view toRaw(SettingsPage page);
/// The page of a raw name, exactly; none for any other text.
std::optional<SettingsPage> settingsPageFromRaw(std::string_view raw);
/// The sidebar label and the page's title ("一般", …).
std::string_view title(SettingsPage page);
/// The symbol beside the label ("gearshape", …).
std::string_view symbol(SettingsPage page);

}  // namespace quillmere
