// A text buffer for one request's work, taken from a few that each thread
// keeps and given back emptied when it ends. Every request fills some
// buffers of a few kilobytes (its answer, a multi-status document, a small
// body): kept, they are neither allocated anew nor cold in the cache. Each
// is the request's own while it lives, so a request that lets others run
// meanwhile keeps its bytes. A buffer that grew large is not kept.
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
  static constexpr std::size_t kLargest = 16 * 1024;
  struct Spares {
    std::string texts[kKept];
    std::size_t count = 0;
  };
  static Spares& spares() {
    thread_local Spares s;
    return s;
  }
  static std::string take() {
    Spares& s = spares();
    if (s.count == 0) return {};
    return std::move(s.texts[--s.count]);
  }
  static void give(std::string& text) {
    Spares& s = spares();
    if (s.count == kKept || text.capacity() > kLargest || text.capacity() < 64) return;
    text.clear();
    s.texts[s.count++] = std::move(text);
  }

  std::string text_;
};

}  // namespace platform
