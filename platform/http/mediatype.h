// Media types by file extension, and content sniffing.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The extension of a name: from the last "." of its last path segment to
// the end ("/a/b.tar.gz" -> ".gz"); "" when the last segment has no ".".
std::string_view Extension(std::string_view name);

// The content type for an extension such as ".html": the built-in table,
// extended by the host's MIME database (loaded once, on first use), first
// by exact match, then in lower case. "" when unknown. Thread-safe.
std::string TypeByExtension(std::string_view ext);

// The content type of data by the WHATWG MIME sniffing algorithm over at
// most its first 512 bytes; "text/plain; charset=utf-8" or
// "application/octet-stream" when no signature matches.
std::string DetectContentType(std::string_view data);

// How many leading bytes DetectContentType looks at.
inline constexpr std::size_t kSniffLen = 512;

}  // namespace http
