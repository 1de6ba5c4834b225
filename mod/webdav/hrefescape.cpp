#include "mod/webdav/hrefescape.h"

namespace webdav {

namespace {

bool keeps(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (keeps(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string HrefText(std::string_view path) {
  // After escaping, "&" is the only byte left that XML text cannot hold.
  std::string escaped = EscapePath(path);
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
