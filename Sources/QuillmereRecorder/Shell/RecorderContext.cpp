/*
 * Sets the model's page before opening the window, so it opens already there.
 */
#include "QuillmereRecorder/Shell/RecorderContext.hpp"

namespace quillmere {

void RecorderContext::openPage(RecorderPage page) const {
    model.setPage(page);
    if (openWindow)
        openWindow("main");
    if (activate)
        activate();
}

}  // namespace quillmere
