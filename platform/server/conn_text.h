// Internal to the server: small text rules of HTTP/1.x messages.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http::detail {

// Writes the field name to out (room for name.size() bytes) in canonical
// capitalisation ("content-type" -> "Content-Type", "DAV" -> "Dav",
// "ETag" -> "Etag") and returns true when it is a non-empty token (RFC
// 9110 tchar*), as a field name must be; otherwise returns false, having
// written nothing of use. One pass for both, since every name of every
// answer goes through it.
bool CopyCanonicalToken(char* out, std::string_view name);

// s without the spaces and tabs at either end (optional whitespace).
std::string_view TrimOws(std::string_view s);

// Whether any of the comma-separated lists holds the token, compared
// without regard to case ("Connection: keep-alive, Close").
bool HasToken(const std::vector<std::string_view>& values, std::string_view token);

// A Content-Length value: decimal digits only; -1 when invalid.
int64_t ParseContentLength(std::string_view s);

// The answer the transport itself gives to a request it refuses before
// any handler: the status line, a plain-text type, for 503 "Retry-After",
// "Connection: close" and the status with its text as the body.
std::string RawAnswer(int status);

// Judges the transfer codings of a request (the values of all its
// Transfer-Encoding fields, in order): 0 when they are exactly one final
// "chunked" (or there are none); 400 when "chunked" is not the last or
// comes twice, or the list is empty; 501 when another coding is named.
int CheckTransferCodings(const std::vector<std::string_view>& values);

// Whether a header block (the request line to the empty line) holds a line
// folded onto the one before (obs-fold: a line break followed by a space or
// tab), which this server refuses rather than unfold.
bool HasFoldedLine(std::string_view header);

// Whether the bytes a chunked body stalls on end a line with a lone LF or
// hold a CR that no LF follows: a line that can never end properly.
bool HasBareLineEnd(std::string_view pending);

// The current time as an IMF-fixdate ("Tue, 02 Jan 2024 03:04:05 GMT"),
// made at most once a second per thread.
const std::string& CurrentDate();

// The parts of a request target.
struct Target {
  std::string rawPath;
  std::string query;
  bool hasQuery = false;
  std::string authority;  // of an absolute-form or authority-form target
};

// Splits a request target in origin form ("/p?q"), absolute form
// ("http://host/p?q"), authority form (CONNECT "host:443") or "*".
// nullopt for anything else.
std::optional<Target> SplitTarget(std::string_view method, std::string_view target);

// "ip:port" with an IPv6 address in brackets and an IPv4-mapped IPv6
// address shown as plain IPv4.
std::string FormatAddress(std::string_view ip, unsigned port);

}  // namespace http::detail
