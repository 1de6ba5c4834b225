#include "platform/xml/escape.h"

#include <cstdint>

namespace xmlx {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The reference for each ASCII byte that needs one; nullptr for a byte
// that is copied as it stands. Control bytes other than tab, LF and CR
// are not here: they are not XML characters and become U+FFFD.
struct AsciiTable {
  const char* ref[128] = {};
  constexpr AsciiTable() {
    ref['"'] = "&#34;";
    ref['\''] = "&#39;";
    ref['&'] = "&amp;";
    ref['<'] = "&lt;";
    ref['>'] = "&gt;";
    ref['\t'] = "&#x9;";
    ref['\n'] = "&#xA;";
    ref['\r'] = "&#xD;";
  }
};
constexpr AsciiTable kAscii;

// Whether a byte is ASCII copied unchanged, one lookup per byte.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = !kAscii.ref[c];
  }
};
constexpr PlainTable kPlain;

constexpr bool plainAscii(unsigned char c) {
  return kPlain.plain[c];
}

// Decodes the UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there do not form a valid sequence (RFC 3629: shortest form, at
// most U+10FFFF, no surrogates). Invalid bytes are then replaced one by one.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, *cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, *cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, *cp = b0 & 0x07;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Whether a decoded non-ASCII scalar value is an XML character (surrogates
// never decode, see above).
constexpr bool xmlChar(uint32_t cp) {
  return cp != 0xFFFE && cp != 0xFFFF;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run of plain ASCII in one piece.
    size_t run = i;
    while (run < text.size() && plainAscii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const char* ref = kAscii.ref[c];
      out.append(ref ? std::string_view(ref) : kReplacement);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decodeUtf8(text, i, &cp);
    if (len == 0) {
      out.append(kReplacement);  // one replacement per stray byte
      ++i;
    } else {
      out.append(xmlChar(cp) ? text.substr(i, len) : kReplacement);
      i += len;
    }
  }
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

}  // namespace xmlx
