// Escaping of URL paths for the hrefs of the multi-status document.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace webdav {

// The path escaped as a URL path (http::EscapePath) and written as XML
// element text ("&" as "&amp;").
std::string HrefText(std::string_view path);
// The same, appended to out.
void AppendHrefText(std::string& out, std::string_view path);

}  // namespace webdav
