// The entity tag of a resource: quote, lowercase hex of the modification
// time in nanoseconds since the Unix epoch, lowercase hex of the size,
// quote. A negative number is written as "-" and the hex of its magnitude.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/time.h"

namespace webdav {

std::string ETag(platform::Time modTime, int64_t size);
// The same, appended to out.
void AppendETag(std::string& out, platform::Time modTime, int64_t size);

}  // namespace webdav
