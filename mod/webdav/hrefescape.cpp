#include "mod/webdav/hrefescape.h"

#include "platform/http/urlpath.h"

namespace webdav {

std::string HrefText(std::string_view path) {
  std::string out;
  AppendHrefText(out, path);
  return out;
}

void AppendHrefText(std::string& out, std::string_view path) {
  const std::size_t start = out.size();
  http::AppendEscapedPath(out, path);
  // After escaping, "&" is the only byte left that XML text cannot hold;
  // few paths have one.
  std::size_t amp = out.find('&', start);
  if (amp == std::string::npos) return;
  std::string tail = out.substr(amp);
  out.resize(amp);
  for (char c : tail) {
    if (c == '&')
      out.append("&amp;");
    else
      out.push_back(c);
  }
}

}  // namespace webdav
