// The request log of the WebDAV endpoint: one line per request on the
// standard logger, "WEBDAV [METHOD]: URL " on success and
// "WEBDAV [METHOD]: URL, ERROR: text" otherwise.
//
// Thread safety: safe from any thread; the logger writes whole lines.
#pragma once

#include <string>
#include <string_view>

#include "mod/tolmfs/typedef.h"
#include "platform/http/http.h"

namespace tolmfs {

// The message for one request, newline included.
std::string RequestLogLine(std::string_view method, std::string_view url, const Error& err);

// The endpoint's request log callback: writes RequestLogLine through the
// standard logger.
void LogRequest(const http::Request& r, const Error& err);

}  // namespace tolmfs
