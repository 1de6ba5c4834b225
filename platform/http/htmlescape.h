// HTML escaping of text placed in markup (redirect bodies, folder listings).
#pragma once

#include <string>
#include <string_view>

namespace http {

// "&", "<", ">", "\"" and "'" become "&amp;", "&lt;", "&gt;", "&#34;", "&#39;".
std::string HTMLEscape(std::string_view text);

}  // namespace http
