// Published<T>: a value that one writer replaces now and then (a reload)
// and every request reads, from every thread at once.
//
// Readers take no lock and write no shared line: each thread remembers the
// value it last saw together with the version it had, and only reads one
// counter to find out whether a newer one was published. Every value ever
// published is kept until the Published itself is destroyed, so the pointer
// Load returns stays valid for a whole request however many reloads happen
// meanwhile; reloads are rare and the values small.
//
// Thread safety: Load from any thread; Store from any thread (serialised
// by a mutex). The Published must outlive every pointer Load handed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

template <class T>
class Published {
 public:
  Published() = default;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The value published last; nullptr before the first Store (or after a
  // Store of nullptr).
  const T* Load() const {
    struct Seen {
      const Published* owner = nullptr;
      uint64_t version = 0;
      const T* value = nullptr;
    };
    thread_local Seen seen;
    const uint64_t v = version_.load(std::memory_order_acquire);
    if (seen.owner != this || seen.version != v) {
      std::lock_guard lock(mu_);
      seen = {this, version_.load(std::memory_order_relaxed), current_};
    }
    return seen.value;
  }

  // Publishes value for the requests that start from now on.
  void Store(std::unique_ptr<const T> value) {
    std::lock_guard lock(mu_);
    current_ = value.get();
    if (value) kept_.push_back(std::move(value));
    version_.store(nextVersion(), std::memory_order_release);
  }

 private:
  // Unique across every Published, so a thread's memory of one is never
  // taken for another's at an equal count.
  static uint64_t nextVersion() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  mutable std::mutex mu_;
  const T* current_ = nullptr;
  std::vector<std::unique_ptr<const T>> kept_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace platform
