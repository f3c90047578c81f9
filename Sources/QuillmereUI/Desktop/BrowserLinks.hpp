#pragma once

#include <string>

namespace quillmere {

/// Opens `url` in the desktop's browser when it is an http or https address; anything else is
/// refused (false), so that a link can never start another program.
bool openInBrowser(const std::string& url);
/// Whether `url` is an absolute http or https address.
bool isBrowserURL(const std::string& url);

}  // namespace quillmere
