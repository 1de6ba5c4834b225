/*
 * Checks how a file name leads to a media type: Extension cuts out the suffix, and a TypeTable
 * maps it to a type. The table tests write small type databases into a TempDir and pass their
 * paths to Load, which makes the results independent of the host. The last test uses the shared
 * lookup instead and keeps to common types.
 */
#include "platform/http/mediatype.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The result runs from the last dot of the last path element and includes the dot. A dot in a
// folder name does not count, so "/dir.d/file" has no extension, while ".hidden" is all extension.
TEST(Extension, Table) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"/a/b.tar.gz", ".gz"}, {"index.html", ".html"}, {"noext", ""}, {"/dir.d/file", ""},
      {".hidden", ".hidden"}, {"trailing.", "."},      {"", ""},      {"a.B/C.Txt", ".Txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::Extension(c.name), c.want) << c.name;
}

// Writes files into a fresh folder removed at the end.
class TempDir {
 public:
  TempDir() {
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/mediatype_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of its statement, so the file is complete when its
  // path is returned. Binary mode writes the bytes as given.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Creates nothing, so the tests also use it to name files that do not exist.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Empty lists leave just the built-in entries. Keys include the dot, so "html" finds nothing, and
// an extension with no exact match is tried in lower case.
TEST(TypeTable, BuiltinEntriesAndCaseFallback) {
  const http::TypeTable t = http::TypeTable::Load({}, {});
  const struct {
    const char* ext;
    const char* want;
  } cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".Css", "text/css; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".JPG", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
      {".avif", "image/avif"},
      {".unknown", ""},
      {"", ""},
      {"html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(c.ext), c.want) << c.ext;
}

// A line reads weight:type:pattern, with optional flags after another colon. Only patterns of the
// form *.ext count, so README and *.so.[0-9]* add nothing, and malformed lines are skipped. For
// .dup, weight 80 beats 50, and of the two lines with 80 the earlier wins. A text type without a
// charset gets utf-8 appended.
TEST(TypeTable, Globs2FirstReadableFileWins) {
  TempDir dir;
  const std::string globs = dir.Write("globs2",
                                      "# comment\n"
                                      "50:text/x-low:*.dup\n"
                                      "80:text/x-high:*.dup\n"
                                      "80:text/x-later:*.dup\n"
                                      "50:application/x-thing:*.thing\n"
                                      "50:text/x-csrc:*.c\n"
                                      "50:text/x-c++src:*.C:cs\n"
                                      "60:application/x-sharedlib:*.so.[0-9]*\n"
                                      "50:text/x-readme:README\n"
                                      "50:text/x-charset; charset=latin1:*.lat\n"
                                      "50:text/x-evil:*.html\n"
                                      "garbage line\n"
                                      "x:text/x-badweight:*.bw\n");
  const std::string second = dir.Write("second", "50:text/x-second:*.second\n");
  const std::string mimeTypes = dir.Write("mime.types", "text/x-never never\n");
  // The missing path is passed over, globs is read, and neither the second file nor mime.types is
  // consulted after that.
  const http::TypeTable t =
      http::TypeTable::Load({dir.Path("missing"), globs, second}, {mimeTypes});
  const struct {
    const char* ext;
    const char* want;
  } cases[] = {
      {".dup", "text/x-high; charset=utf-8"},  // higher weight, then earlier line
      {".thing", "application/x-thing"},       // non-text types stay as they are
      {".c", "text/x-csrc; charset=utf-8"},
      {".C", "text/x-c++src; charset=utf-8"},  // exact match before lower case
      {".THING", "application/x-thing"},
      {".lat", "text/x-charset; charset=latin1"},
      {".html", "text/html; charset=utf-8"},  // built-in entries stay
      {".so", ""},
      {".so.[0-9]*", ""},
      {".bw", ""},
      {".second", ""},  // only the first readable file
      {".never", ""},   // mime.types only without globs2
  };
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(c.ext), c.want) << c.ext;
}

// Unlike globs2 files, all readable mime.types files are merged and the first entry for an
// extension stays: .one keeps the type from a, while .bee comes from b. Text after # is ignored,
// and the carriage return after pic does not become part of the extension.
TEST(TypeTable, MimeTypesFilesWhenNoGlobs2) {
  TempDir dir;
  const std::string a = dir.Write("a.types",
                                  "# type exts\n"
                                  "text/x-first\tone  two # trailing comment\n"
                                  "application/x-lone\n"
                                  "image/x-pic pic\r\n");
  const std::string b = dir.Write("b.types", "text/x-override one\napplication/x-b bee\n");
  // A folder cannot be read as a globs2 file.
  const http::TypeTable t =
      http::TypeTable::Load({dir.Path("none"), "/"}, {dir.Path("nope"), a, b});
  const struct {
    const char* ext;
    const char* want;
  } cases[] = {
      {".one", "text/x-first; charset=utf-8"},
      {".two", "text/x-first; charset=utf-8"},
      {".pic", "image/x-pic"},
      {".bee", "application/x-b"},
      {".comment", ""},
      {".png", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(c.ext), c.want) << c.ext;
}

TEST(TypeByExtension, HostTableKnowsCommonTypes) {
  EXPECT_EQ(http::TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".PNG"), "image/png");
  // Every host database lists plain text; its type gets the charset.
  EXPECT_EQ(http::TypeByExtension(".txt"), "text/plain; charset=utf-8");
  // An unknown extension yields an empty string, so choosing a fallback type is left to the
  // caller.
  EXPECT_EQ(http::TypeByExtension(".no-such-extension"), "");
}

}  // namespace
