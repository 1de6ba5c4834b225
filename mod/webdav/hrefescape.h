// Escaping of URL paths for the hrefs of the multi-status document.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace webdav {

// Letters, digits and - . _ ~ $ & + , / : ; = @ stay; every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string EscapePath(std::string_view path);

// The escaped path as XML element text ("&" written as "&amp;").
std::string HrefText(std::string_view path);

}  // namespace webdav
