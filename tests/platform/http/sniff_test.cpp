/*
 * Checks the guessing of a media type from the first bytes of the content. One table pairs short
 * samples with the expected type: signatures, markup, byte order marks, and the split between text
 * and binary when nothing else matches. Box builds the samples that need a correct length field,
 * and a second test fixes where the examined prefix ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http/mediatype.h"

namespace {

using namespace std::string_literals;

std::string Box(const std::string& brands) {
  // An "ftyp" box: size, type, major brand, minor version, compatible brands.
  const std::string body = "ftyp" + brands;
  // The length counts its own four bytes. For the 12 brand bytes "mp42\0\0\0\0isom" the body is 16
  // bytes and the size 20, written as 00 00 00 14.
  const uint32_t size = uint32_t(4 + body.size());
  std::string out;
  // Most significant byte first; the shift binds tighter than &, so each pass takes one byte.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(size >> shift & 0xFF));
  return out + body;
}

// Leading whitespace is skipped before HTML tags and the XML declaration, but not before "%PDF-".
// A tag counts only when a space or ">" follows: "<abbr>" starts like "<a" but goes on with a
// letter, and "<html" at the very end has no terminator, so both stay plain text.
TEST(DetectContentType, Table) {
  const struct {
    const char* label;
    // The s suffix on a literal keeps zero bytes that a plain literal would end at. Some literals
    // are split in two because a hex escape takes every hex digit after it: "\x00asm" would read
    // the a as part of the number.
    std::string data;
    const char* want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"hello", "Hello, world!\n", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03"s, "application/octet-stream"},
      {"nul", "text\0more"s, "application/octet-stream"},
      {"escape is text", "\x1B[0m"s, "text/plain; charset=utf-8"},
      {"form feed is text", "a\fb\r\n"s, "text/plain; charset=utf-8"},
      {"high bytes are text", "caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"html", "<html><body>x", "text/html; charset=utf-8"},
      {"html leading whitespace", " \t\r\n\f<HTML>", "text/html; charset=utf-8"},
      {"doctype any case", "<!doctype html>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"short tag", "<p>para", "text/html; charset=utf-8"},
      {"tag then space", "<a href=x>", "text/html; charset=utf-8"},
      {"tag needs a terminator", "<abbr>", "text/plain; charset=utf-8"},
      {"tag at the end", "<html", "text/plain; charset=utf-8"},
      {"vertical tab is not skipped", "\v<html>", "application/octet-stream"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML ", "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf no leading space", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"gif", "GIF89a\x01\x00"s, "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\0\0"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"bmp", "BM\x00\x00"s, "image/bmp"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x24\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"aiff",
       "FORM\x00\x00\x00\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3", "ID3\x03\x00"s, "audio/mpeg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp4 major brand", Box("mp42\0\0\0\0isom"s), "video/mp4"},
      {"mp4 compatible brand", Box("isom\0\0\x02\0mp41"s), "video/mp4"},
      {"ftyp without mp4", Box("qt  \0\0\0\0qt  "s), "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"matroska", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s, "application/octet-stream"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"otf", "OTTO\x00\x0A"s, "font/otf"},
      {"ttf", "\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
      {"collection", "ttcf\x00\x01"s, "font/collection"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::DetectContentType(c.data), c.want) << c.label;
}

// Checks both sides of the boundary: a control byte at index kSniffLen is ignored, while the same
// byte at kSniffLen - 1, the last one examined, makes the data binary.
TEST(DetectContentType, OnlyTheFirstBytesCount) {
  // A binary byte past the sniffed prefix does not make text binary.
  std::string data(http::kSniffLen, 'a');
  EXPECT_EQ(http::DetectContentType(data + '\x01'), "text/plain; charset=utf-8");
  data[http::kSniffLen - 1] = '\x01';
  EXPECT_EQ(http::DetectContentType(data), "application/octet-stream");
  // Leading whitespace that fills the prefix hides a later tag.
  EXPECT_EQ(http::DetectContentType(std::string(http::kSniffLen, ' ') + "<html>"),
            "text/plain; charset=utf-8");
}

}  // namespace
