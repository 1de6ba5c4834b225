// Moving content into an open file: a request body (PUT) or another open
// file (COPY), through a bounded buffer or, between two local files, the
// kernel's own copy. Memory does not grow with the size of the content, and
// long copies let the request's event loop serve others (Pace, Offload).
#pragma once

#include "mod/tolmfs/typedef.h"
#include "platform/base/error.h"
#include "platform/http/http.h"

namespace webdav {

// The largest piece held in memory at once. Writes of this size let the
// page cache take a large file in large pieces (bench/findings.md).
inline constexpr std::size_t kCopyBuffer = 256 * 1024;

// Copies the whole request body into dst. A file that takes fewer bytes
// than offered without an error fails the copy with "short write".
platform::Error CopyBody(http::Request& r, tolmfs::DavFile& dst);

// Copies the rest of src into dst, with the same short-write rule.
platform::Error CopyContent(tolmfs::DavFile& src, tolmfs::DavFile& dst);

}  // namespace webdav
