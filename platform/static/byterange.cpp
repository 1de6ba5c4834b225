#include "platform/static/byterange.h"

#include <strings.h>

#include <charconv>
#include <optional>

namespace http {

namespace {

constexpr std::string_view kUnit = "bytes=";

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-empty run of decimal digits that fits in int64_t.
std::optional<int64_t> ParseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One range of the list ("first-last", "first-" or "-suffix"). Returns
// false when it is malformed; sets *out to nullopt when it is well formed
// but not satisfiable.
bool ParseOne(std::string_view item, int64_t size, std::optional<ByteRange>* out) {
  *out = std::nullopt;
  std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view first = item.substr(0, dash), last = item.substr(dash + 1);
  if (first.empty()) {
    // Suffix form: the final n bytes.
    std::optional<int64_t> n = ParseCount(last);
    if (!n) return false;
    if (*n == 0 || size == 0) return true;
    int64_t len = std::min(*n, size);
    *out = ByteRange{size - len, len};
    return true;
  }
  std::optional<int64_t> start = ParseCount(first);
  if (!start) return false;
  int64_t end = size - 1;
  if (!last.empty()) {
    std::optional<int64_t> e = ParseCount(last);
    if (!e || *e < *start) return false;
    end = std::min(*e, size - 1);
  }
  if (*start >= size) return true;
  *out = ByteRange{*start, end - *start + 1};
  return true;
}

}  // namespace

RangeSet ParseRange(std::string_view header, int64_t size) {
  RangeSet set;
  if (header.size() < kUnit.size() || strncasecmp(header.data(), kUnit.data(), kUnit.size()) != 0)
    return set;
  std::string_view rest = header.substr(kUnit.size());
  bool any = false;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view item = TrimSpace(rest.substr(0, comma));
    // Empty list elements are allowed and carry nothing.
    if (!item.empty()) {
      any = true;
      std::optional<ByteRange> r;
      if (!ParseOne(item, size, &r)) {
        set.ranges.clear();
        return set;
      }
      if (r) set.ranges.push_back(*r);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return set;
  set.status = set.ranges.empty() ? RangeStatus::kNoOverlap : RangeStatus::kOk;
  return set;
}

std::string ContentRangeValue(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace http
