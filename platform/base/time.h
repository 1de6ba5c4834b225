// Wall-clock instants with nanosecond resolution, shared by every layer.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero Time (the Unix epoch) stands for "no modification time".
inline constexpr Time kNoTime{};

inline Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Nanoseconds since 1970-01-01 00:00:00 UTC.
inline int64_t UnixNanos(Time t) {
  return t.time_since_epoch().count();
}
inline int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}
inline Time FromTimespec(int64_t sec, int64_t nsec) {
  return Time{std::chrono::nanoseconds{sec * 1000000000LL + nsec}};
}

}  // namespace platform
