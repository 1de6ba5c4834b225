// The Timeout request header of LOCK. Pure function; thread safe.
#pragma once

#include <string_view>

#include "mod/webdav/locksystem.h"

namespace webdav {

// Reads the first Timeout header's value ("" when absent). Only the text
// before the first comma counts, with surrounding white space removed:
// "Infinite" gives no duration, "Second-" and 1 or more digits (leading
// zeros allowed, at most 4294967295) that many seconds. An empty value
// gives no duration. Returns false, leaving *duration alone, for anything
// else.
bool ParseTimeout(std::string_view value, LockDuration* duration);

}  // namespace webdav
