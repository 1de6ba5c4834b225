#include "mod/webdav/timeout.h"

#include <cstdint>

namespace webdav {

namespace {

constexpr uint64_t kMaxSeconds = 4294967295;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

bool ParseTimeout(std::string_view value, LockDuration* duration) {
  if (value.empty()) {
    *duration = std::nullopt;
    return true;
  }
  // Later comma-separated values are never looked at, not even when the
  // first one is refused.
  const std::string_view first = trim(value.substr(0, value.find(',')));
  if (first == "Infinite") {
    *duration = std::nullopt;
    return true;
  }
  constexpr std::string_view kSecond = "Second-";
  if (!first.starts_with(kSecond) || first.size() == kSecond.size()) return false;
  uint64_t n = 0;
  for (char c : first.substr(kSecond.size())) {
    if (c < '0' || c > '9') return false;
    // Stays within range however many leading zeros come first.
    n = n * 10 + uint64_t(c - '0');
    if (n > kMaxSeconds) return false;
  }
  *duration = n;
  return true;
}

}  // namespace webdav
