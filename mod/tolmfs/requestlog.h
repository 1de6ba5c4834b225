// The request log of the WebDAV endpoint: one line per request on the
// standard logger, "WEBDAV [METHOD]: URL " on success and
// "WEBDAV [METHOD]: URL, ERROR: text" otherwise. With users configured the
// line names the user after the URL: "WEBDAV [GET]: URL, USER: alice ",
// "USER: -" for nobody signed in.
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
// The same naming the user ("" for nobody signed in).
std::string RequestLogLineAs(std::string_view method, std::string_view url, const Error& err,
                             std::string_view user);

// The endpoint's request log callback: writes RequestLogLine through the
// standard logger.
void LogRequest(const http::Request& r, const Error& err);
// The same with RequestLogLineAs.
void LogRequestAs(const http::Request& r, const Error& err, std::string_view user);

}  // namespace tolmfs
