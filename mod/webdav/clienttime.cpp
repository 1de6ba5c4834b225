/*
 * Turns a client's decimal seconds into a time, and recognises time properties by exact namespace
 * and local name.
 */
#include "mod/webdav/clienttime.h"

#include <charconv>
#include <cstdint>

namespace webdav {

namespace {

constexpr std::string_view kDAVSpace = "DAV:";
constexpr std::string_view kWindowsSpace = "urn:schemas-microsoft-com:";

}  // namespace

std::optional<platform::Time> ParseOcMtime(std::string_view text) {
  std::string_view whole = text, fraction;
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
    if (fraction.empty()) return std::nullopt;
  }
  // Seconds that fit nanoseconds in 64 bits.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000 - 1;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  // from_chars accepts a minus sign, so "-0" needs its own test; the end test refuses "12x".
  if (whole.empty() || whole[0] == '-' || ec != std::errc() || end != whole.data() + whole.size() ||
      seconds > kMaxSeconds)
    return std::nullopt;
  int64_t nanos = 0, scale = 100000000;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    // "25" adds 200000000 and then 50000000. After nine digits scale is 0, so further digits are
    // checked but add nothing.
    nanos += (c - '0') * scale;
    scale /= 10;
  }
  return platform::FromTimespec(seconds, nanos);
}

bool IsTimeProperty(const xmlx::Name& name) {
  return (name.space == kDAVSpace && name.local == "getlastmodified") ||
         (name.space == kWindowsSpace && name.local == "Win32LastModifiedTime");
}

}  // namespace webdav
