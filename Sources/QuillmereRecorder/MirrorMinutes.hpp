#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "QuillmereCore/Store/Store.hpp"

namespace quillmere {

/// Following minutes that the library makes and the mirror brings back: which engines' minutes
/// have arrived since the request, and when the set is complete.
namespace MirrorMinutes {

/// Seconds the recorder waits for the minutes in all, and between two looks at its library.
inline constexpr double waitLimit = 1800;
inline constexpr double pollInterval = 5;

/// How many engines of `engines` have minutes in `current` that differ from `earlier` (an
/// engine without earlier minutes counts once it has any): minutes made again with the same
/// text are not news.
std::size_t arrived(const std::vector<std::string>& engines, const Store::MinutesByEngine& earlier,
                    const Store::MinutesByEngine& current);

/// With two or more engines all must have arrived; with fewer, one arrival is enough.
bool complete(std::size_t engineCount, std::size_t arrivedCount);

/// The progress fraction of `arrivedCount` engines.
double fraction(std::size_t engineCount, std::size_t arrivedCount);

}  // namespace MirrorMinutes

}  // namespace quillmere
