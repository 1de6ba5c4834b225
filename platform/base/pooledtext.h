// A text buffer for one request's work, taken from a few that each thread
// keeps and given back emptied when it ends. Every request fills some
// buffers of a few kilobytes (its answer, a multi-status document, a small
// body): kept, they are neither allocated anew nor cold in the cache. Each
// is the request's own while it lives, so a request that lets others run
// meanwhile keeps its bytes. A buffer that grew large is not kept, and what
// a thread keeps is bounded in bytes as well as in count.
//
// A long answer's buffers (a Depth 1 multi-status goes out in 64 KiB
// writes) are kept too: freed, their pages would go back to the system at
// once, and each such call stops the process's other running threads to
// flush their TLBs.
//
// A scratch text that is filled and used between two calls that cannot
// suspend (an ETag formatted for Header::Set) is cheaper as a thread_local
// string: nothing else of the thread can run while it is in use.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class PooledText {
 public:
  PooledText() : text_(take()) {}
  ~PooledText() { give(text_); }
  PooledText(const PooledText&) = delete;
  PooledText& operator=(const PooledText&) = delete;

  std::string& operator*() { return text_; }
  const std::string& operator*() const { return text_; }
  std::string* operator->() { return &text_; }
  const std::string* operator->() const { return &text_; }

 private:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kLargest = 128 * 1024;
  static constexpr std::size_t kKeptBytes = 512 * 1024;
  struct Spares {
    std::string texts[kKept];
    std::size_t count = 0;
    std::size_t bytes = 0;  // the capacity of the texts kept
  };
  static Spares& spares() {
    thread_local Spares s;
    return s;
  }
  static std::string take() {
    Spares& s = spares();
    if (s.count == 0) return {};
    std::string text = std::move(s.texts[--s.count]);
    s.bytes -= text.capacity();
    return text;
  }
  static void give(std::string& text) {
    Spares& s = spares();
    const std::size_t size = text.capacity();
    if (s.count == kKept || size > kLargest || size < 64 || s.bytes + size > kKeptBytes) return;
    text.clear();
    s.bytes += size;
    s.texts[s.count++] = std::move(text);
  }

  std::string text_;
};

}  // namespace platform
