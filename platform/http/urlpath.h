// Escaping of URL paths, for links in folder listings, redirect targets and
// WebDAV hrefs.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Letters, digits and - _ . ~ $ & + , / : ; = @ stay; every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string EscapePath(std::string_view path);
// The same, appended to out.
void AppendEscapedPath(std::string& out, std::string_view path);

// Decodes %XX escapes ("+" stays); nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace http
