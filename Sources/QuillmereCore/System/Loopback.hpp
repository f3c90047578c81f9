#pragma once

#include <string_view>

namespace quillmere {

/// Whether `host` is a numeric address of this computer: IPv4 in 127.0.0.0/8, or IPv6 ::1 (with
/// or without the brackets of a URL). Names, "localhost" included, are left to the caller, so that
/// each decides whether a name service may be asked.
bool isLoopbackAddress(std::string_view host);

}  // namespace quillmere
