// Internal to the logger: the text a batch of lines is held in, and how
// it goes to a stream.
//
// A long line makes its batch large, and the writer thread may be the one
// that frees it; an allocator with per-thread heaps keeps memory freed by
// another thread until its owner allocates again, and an idle loop does
// not. So large texts are mapped, and given back to the system by
// whichever thread ends them.
//
// Thread safety: a Text belongs to one thread at a time.
#pragma once

#include <sys/mman.h>
#include <sys/uio.h>

#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "platform/log/outstream.h"

namespace logx::detail {

// Lines a batching thread holds back until its batch is written (or until
// it grows past this): one system call and one lock for many lines.
inline constexpr std::size_t kBatchLimit = 64 * 1024;
// A batch text past this size (a long line made it so) is not kept.
inline constexpr std::size_t kLargeBatch = 4 * kBatchLimit;

template <class T>
struct BatchAllocator {
  using value_type = T;
  BatchAllocator() = default;
  template <class U>
  BatchAllocator(const BatchAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes <= kLargeBatch) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes <= kLargeBatch)
      ::operator delete(p, bytes);
    else
      ::munmap(p, bytes);
  }
  template <class U>
  bool operator==(const BatchAllocator<U>&) const noexcept {
    return true;
  }
};
using Text = std::basic_string<char, std::char_traits<char>, BatchAllocator<char>>;

// Empties a batch text, giving back the memory a long line made it take.
inline void Release(Text& held) {
  if (held.capacity() > kLargeBatch)
    Text().swap(held);
  else
    held.clear();
}

inline iovec PieceOf(std::string_view text) {
  return {const_cast<char*>(text.data()), text.size()};
}

// Writes data to s, waiting for the stream (WriteWaiting).
inline void WriteLocked(Stream& s, std::string_view data) {
  const iovec one = PieceOf(data);
  WriteWaiting(s, std::span(&one, 1));
}

// Writes what a batch text holds and empties it.
inline void FlushText(Stream& s, Text& held) {
  if (held.empty()) return;
  WriteLocked(s, held);
  Release(held);
}

}  // namespace logx::detail
