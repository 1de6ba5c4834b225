// Media types by file extension, and content sniffing.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace http {

// The extension of a name: from the last "." of its last path segment to
// the end ("/a/b.tar.gz" -> ".gz"); "" when the last segment has no ".".
std::string_view Extension(std::string_view name);

// The content type for an extension such as ".html": the built-in table,
// extended by the host's MIME database (loaded once, on first use), first
// by exact match, then in lower case. "" when unknown. Thread-safe; the
// text lives as long as the process.
std::string_view TypeByExtension(std::string_view ext);

// A table of content types by extension: the built-in entries extended by
// a host database. Immutable once loaded, so safe for concurrent readers.
// TypeByExtension uses one loaded from the host's standard locations; tests
// load their own from files they wrote.
class TypeTable {
 public:
  // The built-in table extended by the first of globs2Files that can be
  // read (shared-mime-info "weight:type:glob" lines; only "*.ext" globs
  // count, the higher weight and then the earlier line wins), or, when none
  // can be read, by every readable file of mimeTypesFiles ("type ext..."
  // lines; the first mention of an extension wins). Host entries never
  // replace built-in ones; a text/ type without a charset gets
  // "; charset=utf-8".
  static TypeTable Load(const std::vector<std::string>& globs2Files,
                        const std::vector<std::string>& mimeTypesFiles);

  // Exact match first, then the extension in ASCII lower case; "" when
  // unknown. The text lives as long as the table.
  std::string_view Lookup(std::string_view ext) const;

 private:
  // Looked up by view: a request's extension is not copied to be found.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> types_;
};

// The content type of data by the WHATWG MIME sniffing algorithm over at
// most its first 512 bytes; "text/plain; charset=utf-8" or
// "application/octet-stream" when no signature matches.
std::string DetectContentType(std::string_view data);

// How many leading bytes DetectContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

}  // namespace http
