/*
 * Counts failures per address in one map under mu_ and turns the one that reaches the limit into a
 * timed refusal. Count creates, restarts or raises an entry, and asks makeRoom for space before it
 * adds one to a full map; RefusedFor only reads. The two share lastRefusalEnd_, which lets
 * RefusedFor answer without the lock.
 */
#include "mod/auth/failures.h"

namespace auth {

int64_t Failures::RefusedFor(std::string_view address) {
  const platform::Time now = clock_();
  if (platform::UnixNanos(now) >= lastRefusalEnd_.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(address));
  if (it == entries_.end() || it->second.refusedUntil <= now) return 0;
  const auto left = it->second.refusedUntil - now;
  // Rounding up keeps 0 free for "not refused": 200 ms left gives 1.
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

bool Failures::Count(std::string_view address, int64_t limit, std::chrono::seconds window) {
  const platform::Time now = clock_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(address));
  if (it == entries_.end()) {
    if (entries_.size() >= kAddresses) makeRoom(now, window);
    it = entries_.emplace(std::string(address), Entry{}).first;
  }
  Entry& e = it->second;
  const bool refused = e.refusedUntil > now;
  // A count lapses when its window has passed, and a refusal when it ends.
  if (!refused && (e.count == 0 || now - e.first >= window || e.refusedUntil != platform::Time{}))
    e = Entry{now, 0, {}};
  ++e.count;
  // With limit 3 the first two failures return false and the third starts the refusal. Failures
  // during a refusal do not extend it.
  if (refused || e.count < limit) return false;
  e.refusedUntil = now + window;
  const int64_t end = platform::UnixNanos(e.refusedUntil);
  int64_t last = lastRefusalEnd_.load(std::memory_order_relaxed);
  // The end only rises, so a shorter window later cannot hide a refusal still running.
  while (last < end && !lastRefusalEnd_.compare_exchange_weak(last, end)) {
  }
  return true;
}

void Failures::makeRoom(platform::Time now, std::chrono::seconds window) {
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    return e.refusedUntil <= now && now - e.first >= window;
  });
  if (entries_.size() < kAddresses) return;
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->second.refusedUntil <= now &&
        (oldest == entries_.end() || it->second.first < oldest->second.first))
      oldest = it;
  if (oldest != entries_.end())
    entries_.erase(oldest);
  else
    entries_.erase(entries_.begin());
}

}  // namespace auth
