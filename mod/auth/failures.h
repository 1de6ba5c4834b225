// Failures: failed logins counted per client address, so that guessing
// passwords is slowed. An address that fails limit times within a window
// (counted from its first failure) is refused for a window from then on;
// while it is refused no password of it is checked.
//
// At most kAddresses are tracked: when the table is full, addresses whose
// count has lapsed go first, then the oldest that is not refused.
//
// Thread safety: any number of threads may call at once. Asking after an
// address while none is refused reads one atomic word and takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/time.h"

namespace auth {

class Failures {
 public:
  static constexpr size_t kAddresses = 16384;
  using Clock = std::function<platform::Time()>;

  explicit Failures(Clock clock = platform::Now) : clock_(std::move(clock)) {}

  // How many whole seconds (rounded up) address stays refused; 0 when it
  // is not refused.
  int64_t RefusedFor(std::string_view address);
  // Counts a failure of address; true when it made the address refused.
  bool Count(std::string_view address, int64_t limit, std::chrono::seconds window);
  // How many addresses are tracked.
  size_t Tracked() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    platform::Time first{};  // the first failure of the current count
    int64_t count = 0;
    platform::Time refusedUntil{};
  };
  void makeRoom(platform::Time now, std::chrono::seconds window);

  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  // The latest end of any refusal (Unix nanoseconds): before it nothing
  // needs to be looked up.
  std::atomic<int64_t> lastRefusalEnd_{0};
};

}  // namespace auth
