// Status texts of the endpoint: the bodies of its plain answers and the
// status lines of the multi-status document.
#pragma once

#include <string>
#include <string_view>

namespace webdav {

// The text of a status: the endpoint's own table first, else the standard
// HTTP reason phrase; "" when neither knows it.
std::string_view StatusText(int status);

// "HTTP/1.1 404 Not Found"
std::string StatusLine(int status);

}  // namespace webdav
