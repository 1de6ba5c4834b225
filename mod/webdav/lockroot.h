// What every lock manager computes alike: the root a lock is kept under,
// and the instant a lock of some seconds ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/base/time.h"
#include "platform/path/path.h"

namespace webdav {

// A resource as a lock root: rooted and cleaned lexically.
inline std::string LockRootOf(std::string_view p) {
  if (p.starts_with('/')) return path::Clean(p);
  std::string slashed = "/";
  slashed.append(p);
  return path::Clean(slashed);
}

// now + seconds, saturated at the largest Time: durations come from clients
// (up to 2^32-1 s), and the clock is injected, so neither is trusted to fit.
inline platform::Time ExpiryAt(platform::Time now, uint64_t seconds) {
  constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
  constexpr int64_t kNsPerSec = 1000000000;
  if (seconds > uint64_t(kMaxNs / kNsPerSec)) return platform::Time::max();
  const int64_t add = int64_t(seconds) * kNsPerSec;
  if (platform::UnixNanos(now) > kMaxNs - add) return platform::Time::max();
  return now + std::chrono::nanoseconds{add};
}

}  // namespace webdav
