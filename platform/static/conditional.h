// Conditional requests (RFC 7232): the preconditions of section 6 evaluated
// against one entity tag and one modification time, and the If-Range test
// of RFC 7233.
//
// Dates are compared in whole seconds. An empty `etag` means the content
// has none, so only "*" matches. A `modTime` of platform::kNoTime means
// "unknown": date conditions then do not apply.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "platform/base/time.h"
#include "platform/http/http.h"

namespace http {

// 0 when the request may proceed, else the status to answer: 412, or 304
// for GET and HEAD when If-None-Match or If-Modified-Since says the client's
// copy is current.
int CheckPreconditions(const Request& r, std::string_view etag, platform::Time modTime);

// Whether a Range of this request may be honoured: true without If-Range
// and for methods other than GET and HEAD; otherwise only when If-Range
// holds a tag strongly equal to `etag` or a date equal to `modTime`.
bool IfRangeAllows(const Request& r, std::string_view etag, platform::Time modTime);

// Whether a tag list ("*", `"a", W/"b"`) holds "*" or a tag equal to `etag`;
// `strong` demands that both be strong tags.
bool ETagListMatches(std::string_view list, std::string_view etag, bool strong);

}  // namespace http
