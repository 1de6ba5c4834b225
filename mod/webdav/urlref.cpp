#include "mod/webdav/urlref.h"

#include <boost/url/parse.hpp>

namespace webdav {

namespace {

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// The characters of RFC 3986 that a URL reference may hold as they are.
bool isURLChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  return kOthers.find(char(c)) != std::string_view::npos;
}

}  // namespace

bool ParseURLRef(std::string_view text, URLRef* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (unsigned char c : text) {
    if (isControl(c)) return false;
    if (isURLChar(c)) {
      escaped.push_back(char(c));
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 15]);
    }
  }
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  // After an authority a path is empty or begins with "/"; the parser reads
  // "host:x/p" as an empty port and the path "x/p".
  std::string_view encodedPath = u.encoded_path();
  if (u.has_authority() && !encodedPath.empty() && encodedPath.front() != '/') return false;
  if (u.port().find_first_not_of("0123456789") != std::string_view::npos) return false;
  out->scheme.clear();
  for (char c : u.scheme()) out->scheme.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
  out->hostPort = u.has_authority() ? std::string(u.encoded_host_and_port()) : std::string();
  out->path = u.path();
  return true;
}

}  // namespace webdav
