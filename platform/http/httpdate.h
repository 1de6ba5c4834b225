// HTTP dates (IMF-fixdate), in UTC.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/time.h"

namespace http {

// "Tue, 02 Jan 2024 03:04:05 GMT"; fractions of a second dropped.
std::string FormatHTTPDate(platform::Time t);
// The same, appended to out.
void AppendHTTPDate(std::string& out, platform::Time t);

// Parses IMF-fixdate, the obsolete RFC 850 form and asctime's form;
// nullopt when the text is none of them.
std::optional<platform::Time> ParseHTTPDate(std::string_view text);

}  // namespace http
