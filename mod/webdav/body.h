// Reading a request body whole, for the small XML bodies of WebDAV methods.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace webdav {

// XML bodies beyond this size are refused rather than held in memory.
inline constexpr std::size_t kMaxXMLBody = 1 << 20;

// Reads the whole body into *out. Sets *tooLarge (and stops reading) when
// it holds more than limit bytes. Returns the body source's error.
platform::Error ReadBody(http::Request& r, std::size_t limit, std::string* out, bool* tooLarge);

}  // namespace webdav
