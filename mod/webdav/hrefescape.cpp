#include "mod/webdav/hrefescape.h"

#include "platform/http/urlpath.h"

namespace webdav {

std::string HrefText(std::string_view path) {
  // After escaping, "&" is the only byte left that XML text cannot hold.
  std::string escaped = http::EscapePath(path);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '&')
      out.append("&amp;");
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace webdav
