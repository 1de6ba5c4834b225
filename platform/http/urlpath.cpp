#include "platform/http/urlpath.h"

#include <array>

#include "platform/http/byteset.h"

namespace http {

namespace {

// The bytes a path keeps as they are. A table, since every href of a
// listing passes here byte by byte.
constexpr std::array<bool, 256> kKeeps = AlnumAnd("-_.~$&+,/:;=@");

bool keeps(unsigned char c) {
  return kKeeps[c];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  AppendEscapedPath(out, path);
  return out;
}

void AppendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The runs between escapes are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (keeps(c)) continue;
    out.append(path.substr(run, i - run));
    const char esc[] = {'%', kHex[c >> 4], kHex[c & 0xf]};
    out.append(esc, sizeof esc);
    run = i + 1;
  }
  out.append(path.substr(run));
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Every request path passes here, most without a single escape: the
  // runs between escapes are copied whole.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t pct = s.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, pct - i));
    if (pct + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[pct + 1]), lo = hexValue(s[pct + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i = pct + 3;
  }
  return out;
}

}  // namespace http
