// Escaping of URL paths, for links in folder listings, redirect targets and
// WebDAV hrefs.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Letters, digits and - _ . ~ $ & + , / : ; = @ stay; every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string EscapePath(std::string_view path);

}  // namespace http
