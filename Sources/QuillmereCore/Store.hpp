#pragma once

// Each group of operations keeps its includes and declarations between its own markers, so that
// the groups can grow independently.

// <includes: opening, recordings, processing queue, settings table>
#include "QuillmereCore/AppPaths.hpp"
#include "QuillmereCore/Database.hpp"
// </includes: opening, recordings, processing queue, settings table>

// <includes: transcripts, segments, conversation speakers>
// </includes: transcripts, segments, conversation speakers>

// <includes: search, settings, conversations, trash, minutes, export>
// </includes: search, settings, conversations, trash, minutes, export>

// <includes: people, unnamed voices, devices>
// </includes: people, unnamed voices, devices>

// <includes: chunks>
// </includes: chunks>

namespace quillmere {

/// The one gateway to a library database. It has no state of its own beyond its connection and
/// its data root; every operation may be called from any thread (the connection serializes them).
class Store {
public:
    // <opening, recordings, processing queue, settings table>
    // </opening, recordings, processing queue, settings table>

    // <transcripts, segments, conversation speakers>
    // </transcripts, segments, conversation speakers>

    // <search, settings, conversations, trash, minutes, export>
    // </search, settings, conversations, trash, minutes, export>

    // <people, unnamed voices, devices>
    // </people, unnamed voices, devices>

    // <chunks>
    // </chunks>
};

}  // namespace quillmere
