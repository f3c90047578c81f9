#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/Store/Store.hpp"

namespace quillmere::testing {

/// A LIKE pattern that finds the term literally anywhere: "\", "%" and "_" are escaped with "\".
std::string containsPattern(std::string_view term);

/// The library's search done the slow, plain way: all matching rows of every term read and
/// merged, all conversations found loaded and sorted in memory, context read line by line.
/// `windows`, when given, counts the time windows run for short terms.
std::vector<ConversationResult> referenceSearch(Store& store, std::string_view query,
                                                const SearchFilter& filter, std::int64_t limit,
                                                std::int64_t hitsPerConversation, bool context,
                                                int* windows = nullptr);

}  // namespace quillmere::testing
