// Modification times that clients set: X-OC-Mtime on PUT (whole seconds
// since the Unix epoch, as the ownCloud and Nextcloud clients and rclone
// send it, a fraction allowed) and the properties a PROPPATCH sets the
// time with (DAV:getlastmodified and Windows' Win32LastModifiedTime, both
// HTTP dates).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/time.h"
#include "platform/xml/reader.h"

namespace webdav {

// The answer header of a PUT whose X-OC-Mtime was applied, and its value.
inline constexpr std::string_view kOcMtime = "X-OC-Mtime";
inline constexpr std::string_view kOcMtimeAccepted = "accepted";

// "1700000000" or "1700000000.25"; nullopt for anything else (a sign, an
// exponent, a value past the year 2262).
std::optional<platform::Time> ParseOcMtime(std::string_view text);

// Whether a PROPPATCH that sets name sets the modification time.
bool IsTimeProperty(const xmlx::Name& name);

}  // namespace webdav
