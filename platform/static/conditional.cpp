/*
 * Judges a request's conditional headers against one entity tag and one modification time.
 * CheckPreconditions and IfRangeAllows take tags and dates from the request; both tag paths come
 * down to TakeTag, which cuts one quoted tag off the front of a string. No state outlives a call.
 */
#include "platform/static/conditional.h"

#include <optional>

#include "platform/http/httpdate.h"

namespace http {

namespace {

bool IsGetOrHead(const Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

bool Known(platform::Time t) {
  return t != platform::kNoTime;
}

// The date of a header, when it is present and valid.
std::optional<platform::Time> HeaderDate(const Request& r, std::string_view name) {
  std::string_view v = r.header.Get(name);
  if (v.empty()) return std::nullopt;
  return ParseHTTPDate(v);
}

struct Tag {
  std::string_view opaque;  // with its quotes
  bool weak = false;
};

// Splits `"a"` or `W/"a"` off the front of s. False when s does not start
// with a tag.
bool TakeTag(std::string_view* s, Tag* tag) {
  std::string_view v = *s;
  tag->weak = v.starts_with("W/");
  if (tag->weak) v.remove_prefix(2);
  if (v.empty() || v.front() != '"') return false;
  // Both quotes are needed: `"a", "b"` yields `"a"` and leaves `, "b"` in *s, while `"a` fails
  // with *s unmoved.
  std::size_t close = v.find('"', 1);
  if (close == std::string_view::npos) return false;
  tag->opaque = v.substr(0, close + 1);
  *s = v.substr(close + 1);
  return true;
}

bool SplitTag(std::string_view s, Tag* tag) {
  return TakeTag(&s, tag) && s.empty();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

bool ETagListMatches(std::string_view list, std::string_view etag, bool strong) {
  Tag own;
  // When etag is empty or not exactly one tag, haveOwn is false and the loop can succeed only on
  // "*".
  bool haveOwn = SplitTag(etag, &own);
  while (true) {
    while (!list.empty() && (IsSpace(list.front()) || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return false;
    if (list.front() == '*') return true;
    Tag t;
    // A malformed element ends the list: nothing after it is trusted.
    if (!TakeTag(&list, &t)) return false;
    if (haveOwn && t.opaque == own.opaque && (!strong || (!t.weak && !own.weak))) return true;
  }
}

int CheckPreconditions(const Request& r, std::string_view etag, platform::Time modTime) {
  if (r.header.Has("If-Match")) {
    if (!ETagListMatches(r.header.Get("If-Match"), etag, true)) return 412;
  } else if (auto since = HeaderDate(r, "If-Unmodified-Since"); since && Known(modTime)) {
    // Header dates hold whole seconds; a finer modTime would otherwise look newer than the
    // Last-Modified date the client sent back.
    if (platform::UnixSeconds(modTime) > platform::UnixSeconds(*since)) return 412;
  }
  // If-None-Match, when present, decides alone: If-Modified-Since is not read even if no tag
  // matched.
  if (r.header.Has("If-None-Match")) {
    if (ETagListMatches(r.header.Get("If-None-Match"), etag, false))
      return IsGetOrHead(r) ? 304 : 412;
  } else if (IsGetOrHead(r)) {
    auto since = HeaderDate(r, "If-Modified-Since");
    if (since && Known(modTime) && platform::UnixSeconds(modTime) <= platform::UnixSeconds(*since))
      return 304;
  }
  return 0;
}

bool IfRangeAllows(const Request& r, std::string_view etag, platform::Time modTime) {
  std::string_view v = r.header.Get("If-Range");
  if (v.empty() || !IsGetOrHead(r)) return true;
  Tag t, own;
  // Tried as a tag first; a date beginning "Wed," lacks the W/ and quote, so it falls through to
  // the date test.
  if (SplitTag(v, &t))
    return !t.weak && SplitTag(etag, &own) && !own.weak && t.opaque == own.opaque;
  std::optional<platform::Time> date = ParseHTTPDate(v);
  return date && Known(modTime) && platform::UnixSeconds(*date) == platform::UnixSeconds(modTime);
}

}  // namespace http
