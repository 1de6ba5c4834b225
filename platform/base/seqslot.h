// A record of a few words that every server thread reads and few write:
// a shared table slot (what was opened before, what type a file was found
// to have). A lock on the read side would be written by every reader, and
// with all threads asking after the same file its cache line would move
// from core to core on every request. Here a reader only reads: it copies
// the words and checks that no write ran meanwhile (a sequence lock), and
// gives up rather than wait when one did, which to a cache is a miss.
//
// Writers take the slot by making its count odd, so two never mix their
// words; they are rare and brief, and one that finds a write under way
// tries again. Zero-initialised, so a table of slots can be constinit.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

template <std::size_t kWords>
class SeqSlot {
 public:
  using Words = std::array<uint64_t, kWords>;

  // Copies the record into out; false when a write was under way or came
  // between (out is then not to be used).
  bool Read(Words& out) const {
    const uint32_t before = seq_.load(std::memory_order_acquire);
    if (before & 1) return false;
    for (std::size_t i = 0; i < kWords; ++i) out[i] = words_[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return seq_.load(std::memory_order_relaxed) == before;
  }

  // Replaces the record.
  void Write(const Words& in) {
    uint32_t s = seq_.load(std::memory_order_relaxed);
    // Acquire: the words of the write before this one are in place.
    while ((s & 1) || !seq_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
      s = seq_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(in[i], std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
  }

 private:
  std::atomic<uint32_t> seq_{0};  // odd while a write is under way
  std::array<std::atomic<uint64_t>, kWords> words_{};
};

}  // namespace platform
