/*
 * Checks and formats the small texts of HTTP/1.x messages: field names, comma-separated lists,
 * lengths, transfer codings, request targets, dates and addresses. Bad input is reported through
 * the return value, so a caller has to look at it before using the result. The only state kept
 * between calls is per thread, the memo of canonical names and the text of the current second, so
 * no lock is taken. A field name is looked up in the memo first and goes through the byte tables
 * only on a miss, or when its length rules the memo out.
 */
#include "platform/server/conn_text.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/base/time.h"
#include "platform/http/byteset.h"
#include "platform/http/http.h"

namespace http::detail {

namespace {

// The token characters of RFC 9110, as a table.
constexpr std::array<bool, 256> kTChar = AlnumAnd("!#$%&'*+-.^_`|~");

// What each byte of a field name becomes in its canonical form, at the
// start of a word and inside one; 0 for a byte that is no token character.
// Every name of every answer is copied through them.
struct CaseTables {
  std::array<char, 256> start{}, inside{};
};
// Built at compile time. 'c' gives 'C' in start and 'c' in inside, while digits and '-' map to
// themselves. 0 can stand for a refusal because NUL is no token character.
constexpr CaseTables kCase = [] {
  CaseTables t;
  for (int c = 0; c < 256; ++c) {
    if (!kTChar[c]) continue;
    t.start[c] = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    t.inside[c] = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}();

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

// The table for the next byte depends on the one just written: after '-' a new word starts, so
// "content-type" gives "Content-Type". On a refused byte, out already holds the part before it.
bool canonicalize(char* out, std::string_view name) {
  if (name.empty()) return false;
  const char* table = kCase.start.data();
  for (char ch : name) {
    const char d = table[static_cast<unsigned char>(ch)];
    if (d == 0) return false;
    *out++ = d;
    table = d == '-' ? kCase.start.data() : kCase.inside.data();
  }
  return true;
}

// The names an answer carries are the same few on every answer: each
// thread remembers the canonical form of the names it wrote last, found by
// a hash of the name and taken only when the whole name matches.
constexpr std::size_t kMemoName = 30;
constexpr std::size_t kMemoSlots = 64;
// The two arrays are meaningful only up to size, and canonical only when token is true. A refused
// name is remembered too, with token false.
struct NameMemo {
  uint8_t size = 0;  // 0: empty slot (an empty name is never remembered)
  bool token = false;
  char name[kMemoName];
  char canonical[kMemoName];
};

// Names are short: compared and copied a word at a time, the last word
// overlapping the one before, rather than through calls into the C library.
uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// For n = 12 the loop compares bytes 0 to 7 and the last load bytes 4 to 11; for n = 8 the loop
// does not run. Lengths 4 to 7 take two overlapping 4-byte loads, so nothing past n is read.
bool sameShort(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Steps as sameShort does. Bytes in the overlap are written twice with the same value, which holds
// only while out and from are separate buffers.
void copyShort(char* out, const char* from, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(out + i, from + i, 8);
    std::memcpy(out + n - 8, from + n - 8, 8);
    return;
  }
  if (n >= 4) {
    std::memcpy(out, from, 4);
    std::memcpy(out + n - 4, from + n - 4, 4);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = from[i];
}

// The name must not be empty, since p[n - 1] is read. The result only picks a slot;
// CopyCanonicalToken still compares the whole name.
std::size_t memoSlot(std::string_view name) {
  const std::size_t n = name.size();
  const char* p = name.data();
  uint64_t head, tail;
  if (n >= 8) {
    head = load8(p);
    tail = load8(p + n - 8);
  } else {
    head = uint8_t(p[0]) | uint64_t(uint8_t(p[n / 2])) << 8;
    tail = uint8_t(p[n - 1]);
  }
  const uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ n) * 0xff51afd7ed558ccdull;
  // The top 6 bits give 0 to 63, just enough for 64 slots; a larger kMemoSlots would need more
  // bits here to be used.
  return std::size_t(h >> 58) % kMemoSlots;
}

}  // namespace

bool CopyCanonicalToken(char* out, std::string_view name) {
  if (name.empty() || name.size() > kMemoName) return canonicalize(out, name);
  thread_local NameMemo memo[kMemoSlots];
  NameMemo& m = memo[memoSlot(name)];
  // An empty slot has size 0 and cannot match, as the name has at least one byte here. The match
  // is by exact case, so "etag" and "ETag" are separate entries.
  if (m.size == name.size() && sameShort(m.name, name.data(), name.size())) {
    if (m.token) copyShort(out, m.canonical, name.size());
    return m.token;
  }
  // A miss overwrites whatever name held the slot.
  m.token = canonicalize(m.canonical, name);
  std::memcpy(m.name, name.data(), name.size());
  m.size = uint8_t(name.size());
  if (m.token) copyShort(out, m.canonical, name.size());
  return m.token;
}

bool HasToken(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      // Without a comma, substr takes the whole rest, and the loop ends after that item.
      std::string_view item = TrimOws(v.substr(0, comma));
      if (item.size() == token.size() && strncasecmp(item.data(), token.data(), item.size()) == 0)
        return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

int64_t ParseContentLength(std::string_view s) {
  s = TrimOws(s);
  // 18 digits stay below 10^18, which fits int64_t, so the sum below needs no overflow check.
  // Leading zeros count towards the 18, and a sign is refused as a non-digit.
  if (s.empty() || s.size() > 18) return -1;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string RawAnswer(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  // The transport's 503s are all for want of room that comes free again.
  std::string retry = status == 503 ? "Retry-After: " + std::string(kRetryAfter) + "\r\n" : "";
  // No Content-Length is sent: the body ends where the connection does, so the connection must be
  // closed after it.
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\n" + retry +
         "Connection: close\r\n\r\n" + text;
}

int CheckTransferCodings(const std::vector<std::string_view>& values) {
  if (values.empty()) return 0;
  bool chunked = false, other = false, chunkedNotLast = false;
  std::size_t codings = 0;
  for (std::string_view v : values) {
    while (true) {
      std::size_t comma = v.find(',');
      std::string_view item = TrimOws(v.substr(0, comma));
      if (!item.empty()) {
        ++codings;
        if (chunked) chunkedNotLast = true;  // anything after chunked, chunked again included
        if (item.size() == 7 && strncasecmp(item.data(), "chunked", 7) == 0)
          chunked = true;
        else
          other = true;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  // Order is judged before names: "chunked, gzip" gives 400, while "gzip, chunked" gives 501.
  // Empty items are not counted, so a value of "," alone is 400 as well.
  if (codings == 0 || chunkedNotLast) return 400;
  return other ? 501 : 0;
}

bool HasFoldedLine(std::string_view header) {
  for (std::size_t at = header.find('\n'); at != std::string_view::npos;
       at = header.find('\n', at + 1))
    if (at + 1 < header.size() && (header[at + 1] == ' ' || header[at + 1] == '\t')) return true;
  return false;
}

// A CR as the last byte is not judged, because its LF may still arrive: "5\r" is false, "5\rx" and
// "5\n" are true. An LF at the very start counts as lone.
bool HasBareLineEnd(std::string_view pending) {
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == '\n' && (i == 0 || pending[i - 1] != '\r')) return true;
    if (pending[i] == '\r' && i + 1 < pending.size() && pending[i + 1] != '\n') return true;
  }
  return false;
}

// The reference is to the thread's own text, which a later call on the same thread may rewrite;
// copy it to keep it. The names come from fixed tables, so the locale has no effect.
const std::string& CurrentDate() {
  thread_local int64_t second = -1;
  thread_local std::string text;
  int64_t now = platform::UnixSeconds(platform::Now());
  if (now != second) {
    second = now;
    time_t t = time_t(now);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    text = buf;
  }
  return text;
}

std::optional<Target> SplitTarget(std::string_view method, std::string_view target) {
  Target t;
  if (target.empty()) return std::nullopt;
  if (target == "*") {
    t.rawPath = "*";
    return t;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    if (method == "CONNECT") {
      t.authority = target;
      return t;
    }
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    rest = target.substr(scheme + 3);
    std::size_t end = rest.find_first_of("/?");
    t.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t q = rest.find('?');
  t.rawPath = rest.substr(0, q);
  // hasQuery tells "/p?" from "/p", as query is empty for both.
  if (q != std::string_view::npos) {
    t.hasQuery = true;
    t.query = rest.substr(q + 1);
  }
  return t;
}

std::string FormatAddress(std::string_view ip, unsigned port) {
  std::string out;
  // The dot is required because an address with this prefix can also be written in hex groups;
  // that one keeps its brackets. The prefix is 7 characters long.
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string_view::npos) {
    out = ip.substr(7);
  } else if (ip.find(':') != std::string_view::npos) {
    out.append("[").append(ip).append("]");
  } else {
    out = ip;
  }
  return out + ":" + std::to_string(port);
}

}  // namespace http::detail
