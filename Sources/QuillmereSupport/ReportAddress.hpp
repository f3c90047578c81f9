#pragma once

#include <optional>
#include <string>

namespace quillmere::ReportAddress {

/// The host of an address as written in it (percent escapes kept); absent when the address does
/// not parse or has no host.
std::optional<std::string> host(const std::string& address);

/// Whether reports and update checks may go to `address`: https to any host, or plain http only
/// to this computer (127.0.0.0/8, ::1, "localhost"), so nothing about the user travels unencrypted.
bool isAllowed(const std::string& address);

}  // namespace quillmere::ReportAddress
