// Content sniffing by the WHATWG MIME Sniffing Standard's rules for an
// unknown type (the scriptable variant, so HTML is recognised), as a table
// of byte patterns plus the few signatures that need code.
#include <cstdint>

#include "platform/http/mediatype.h"

namespace http {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The standard's whitespace bytes, skipped before HTML and XML patterns.
bool isWhitespace(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// The bytes that cannot occur in text.
bool isBinaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

enum class Kind {
  kExact,   // data starts with pattern
  kMasked,  // data & mask starts with pattern
  kHtml,    // case-insensitive, after whitespace, then a tag-terminating byte
  kMp4,     // the checks of isMp4
  kWebm,    // the checks of isWebm
};

struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // kMasked only; as long as pattern
  bool skipWhitespace;
  std::string_view type;
};

using namespace std::string_view_literals;

// In the standard's order; the first match wins.
constexpr Signature kSignatures[] = {
    {Kind::kHtml, "<!DOCTYPE HTML"sv, {}, true, kHtml},
    {Kind::kHtml, "<HTML"sv, {}, true, kHtml},
    {Kind::kHtml, "<HEAD"sv, {}, true, kHtml},
    {Kind::kHtml, "<SCRIPT"sv, {}, true, kHtml},
    {Kind::kHtml, "<IFRAME"sv, {}, true, kHtml},
    {Kind::kHtml, "<H1"sv, {}, true, kHtml},
    {Kind::kHtml, "<DIV"sv, {}, true, kHtml},
    {Kind::kHtml, "<FONT"sv, {}, true, kHtml},
    {Kind::kHtml, "<TABLE"sv, {}, true, kHtml},
    {Kind::kHtml, "<A"sv, {}, true, kHtml},
    {Kind::kHtml, "<STYLE"sv, {}, true, kHtml},
    {Kind::kHtml, "<TITLE"sv, {}, true, kHtml},
    {Kind::kHtml, "<B"sv, {}, true, kHtml},
    {Kind::kHtml, "<BODY"sv, {}, true, kHtml},
    {Kind::kHtml, "<BR"sv, {}, true, kHtml},
    {Kind::kHtml, "<P"sv, {}, true, kHtml},
    {Kind::kHtml, "<!--"sv, {}, true, kHtml},
    {Kind::kExact, "<?xml"sv, {}, true, "text/xml; charset=utf-8"sv},
    {Kind::kExact, "%PDF-"sv, {}, false, "application/pdf"sv},
    {Kind::kExact, "%!PS-Adobe-"sv, {}, false, "application/postscript"sv},
    // Byte order marks.
    {Kind::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16be"sv},
    {Kind::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16le"sv},
    {Kind::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false,
     "text/plain; charset=utf-8"sv},
    // Images.
    {Kind::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"sv},
    {Kind::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"sv},
    {Kind::kExact, "BM"sv, {}, false, "image/bmp"sv},
    {Kind::kExact, "GIF87a"sv, {}, false, "image/gif"sv},
    {Kind::kExact, "GIF89a"sv, {}, false, "image/gif"sv},
    {Kind::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"sv},
    {Kind::kExact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"sv},
    {Kind::kExact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"sv},
    // Audio and video.
    {Kind::kMasked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"sv},
    {Kind::kExact, "ID3"sv, {}, false, "audio/mpeg"sv},
    {Kind::kExact, "OggS\x00"sv, {}, false, "application/ogg"sv},
    {Kind::kExact, "MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"sv},
    {Kind::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"sv},
    {Kind::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"sv},
    {Kind::kMp4, {}, {}, false, "video/mp4"sv},
    {Kind::kWebm, {}, {}, false, "video/webm"sv},
    // Fonts: an embedded OpenType font has "LP" after 34 bytes of header.
    {Kind::kMasked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"sv},
    {Kind::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"sv},
    {Kind::kExact, "OTTO"sv, {}, false, "font/otf"sv},
    {Kind::kExact, "ttcf"sv, {}, false, "font/collection"sv},
    {Kind::kExact, "wOFF"sv, {}, false, "font/woff"sv},
    {Kind::kExact, "wOF2"sv, {}, false, "font/woff2"sv},
    // Archives.
    {Kind::kExact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"sv},
    {Kind::kExact, "PK\x03\x04"sv, {}, false, "application/zip"sv},
    {Kind::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"sv},
    {Kind::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"sv},
    {Kind::kExact,
     "\x00"
     "asm"sv,
     {},
     false,
     "application/wasm"sv},
};

uint32_t bigEndian32(std::string_view d) {
  return uint32_t(uint8_t(d[0])) << 24 | uint32_t(uint8_t(d[1])) << 16 |
         uint32_t(uint8_t(d[2])) << 8 | uint32_t(uint8_t(d[3]));
}

// An ISO base media file whose "ftyp" box names an mp4 brand, as the major
// brand or among the compatible ones.
bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  const uint32_t boxSize = bigEndian32(d);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (size_t at = 16; at < boxSize; at += 4)
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

// The length in bytes of the EBML variable-size integer at d[at]: one more
// than the count of leading zero bits of its first byte, at most 8.
size_t vintLength(std::string_view d, size_t at) {
  uint8_t mask = 0x80;
  size_t size = 1;
  while (size < 8 && size < d.size() - at && (uint8_t(d[at]) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// "webm" at d[at], possibly after zero padding, before end.
bool paddedWebm(std::string_view d, size_t at) {
  while (at < d.size() && d[at] == '\0') ++at;
  return d.size() - at >= 4 && d.substr(at, 4) == "webm";
}

// An EBML document whose DocType element (ID 0x4282), within the first
// header bytes, says "webm".
bool isWebm(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t at = 4; at < d.size() && at < 38; ++at) {
    if (at + 1 < d.size() && d[at] == '\x42' && d[at + 1] == '\x82') {
      size_t value = at + 2;
      if (value >= d.size()) return false;
      value += vintLength(d, value);
      if (value + 4 >= d.size()) return false;
      if (paddedWebm(d, value)) return true;
    }
  }
  return false;
}

bool matches(const Signature& sig, std::string_view data) {
  if (sig.skipWhitespace) {
    size_t i = 0;
    while (i < data.size() && isWhitespace(uint8_t(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (sig.kind == Kind::kMp4) return isMp4(data);
  if (sig.kind == Kind::kWebm) return isWebm(data);
  const std::string_view p = sig.pattern;
  if (data.size() < p.size()) return false;
  switch (sig.kind) {
    case Kind::kExact:
      return data.substr(0, p.size()) == p;
    case Kind::kMasked:
      for (size_t i = 0; i < p.size(); ++i)
        if ((uint8_t(data[i]) & uint8_t(sig.mask[i])) != uint8_t(p[i])) return false;
      return true;
    case Kind::kHtml:
      for (size_t i = 0; i < p.size(); ++i) {
        uint8_t b = uint8_t(data[i]);
        if (b >= 'a' && b <= 'z') b = uint8_t(b - 'a' + 'A');
        if (b != uint8_t(p[i])) return false;
      }
      // The tag must end here.
      return data.size() > p.size() && (data[p.size()] == ' ' || data[p.size()] == '>');
    case Kind::kMp4:
    case Kind::kWebm:
      break;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (const Signature& sig : kSignatures)
    if (matches(sig, data)) return std::string(sig.type);
  for (char c : data)
    if (isBinaryByte(uint8_t(c))) return std::string(kOctetStream);
  return std::string(kTextPlain);
}

}  // namespace http
