// XML text escaping for element content and attribute values.
//
// The escaped text is safe in both places: the five markup characters and
// the three white-space controls become references, and whatever is not a
// well-formed XML character (a byte outside any valid UTF-8 sequence, a
// control character, a surrogate, U+FFFE, U+FFFF) becomes U+FFFD, so the
// output is always well-formed UTF-8 whatever bytes come in (file names
// on disk need not be UTF-8).
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace xmlx {

// The escaped form of text.
std::string EscapeText(std::string_view text);

// Appends the escaped form of text to out.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace xmlx
