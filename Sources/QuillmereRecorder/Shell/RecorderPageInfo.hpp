#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "QuillmereCore/SQL/RawValue.hpp"
#include "QuillmereRecorder/RecorderModel.hpp"

namespace quillmere {

/// "recording", "pairing", "sendFiles", "mirror", "notifications": the case name.
std::string_view toRaw(RecorderPage page);
/// The page of exactly one of the five raw values; none for any other text.
template <> std::optional<RecorderPage> fromRaw<RecorderPage>(std::string_view raw);
/// The five pages in sidebar order.
template <> std::span<const RecorderPage> allCases<RecorderPage>();

/// The page's sidebar label, which is also the title above the page ("録音", …).
std::string_view title(RecorderPage page);
/// The symbol beside the label ("waveform", …).
std::string_view symbol(RecorderPage page);

}  // namespace quillmere
