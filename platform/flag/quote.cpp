// Double-quoted text with escapes, for values shown in messages.
#include <cstdint>

#include "platform/flag/flag.h"
#include "platform/flag/printable.h"

namespace flag {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The code point at s[0] and its length; length 0 when the bytes there are
// not valid UTF-8 (overlong forms and surrogates included).
char32_t decodeUtf8(std::string_view s, size_t* len) {
  *len = 0;
  const uint8_t b0 = uint8_t(s[0]);
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  size_t n;
  char32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const uint8_t b = uint8_t(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = r << 6 | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *len = n;
  return r;
}

void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

struct NamedEscape {
  char c;
  const char* text;
};

constexpr NamedEscape kEscapes[] = {
    {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},  {'\r', "\\r"},
    {'\t', "\\t"}, {'\v', "\\v"}, {'"', "\\\""}, {'\\', "\\\\"},
};

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    size_t len;
    const char32_t r = decodeUtf8(s, &len);
    if (len == 0) {
      // A byte that starts no valid sequence is shown as itself.
      out.append("\\x");
      appendHex(out, uint8_t(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, len);
    s.remove_prefix(len);
    const NamedEscape* named = nullptr;
    for (const NamedEscape& e : kEscapes)
      if (r == char32_t(uint8_t(e.c))) named = &e;
    if (named) {
      out.append(named->text);
    } else if (IsPrintable(r)) {
      out.append(bytes);
    } else if (r < 0x20 || r == 0x7F) {
      out.append("\\x");
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out.append("\\u");
      appendHex(out, r, 4);
    } else {
      out.append("\\U");
      appendHex(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace flag
