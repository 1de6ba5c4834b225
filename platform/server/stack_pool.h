// StackPool: the stacks of the request coroutines.
//
// Each stack is its own mapping with an inaccessible guard page below it, so
// an overflow faults instead of overwriting a neighbour. Released stacks are
// kept (up to a bound) and handed out again, so a busy server does not map
// and unmap a stack per request. Of the kept stacks only the kHotStacks
// released last keep the pages they touched; the others give them back to
// the system, so an idle server does not hold the memory of its busiest
// moment, and stacks beyond the bound are unmapped.
//
// Each thread keeps the last few stacks it released (kThreadCache) for
// itself, so that the common case takes no lock; such a cache holds the
// stacks of one pool only and gives them back to that pool when the thread
// ends or starts serving another pool.
//
// StackAllocator is the handle the coroutine library copies around; all
// copies share one pool. Thread-safe. A pool is to be owned by a
// std::shared_ptr (a thread's cache keeps its pool alive).
#pragma once

#include <atomic>
#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace http::detail {

class StackPool : public std::enable_shared_from_this<StackPool> {
 public:
  // How many stacks a thread keeps for itself, and how many of the pool's
  // kept stacks keep their pages: enough for every request of a busy moment
  // to reuse a stack whose pages are still mapped, since giving pages back
  // costs a TLB shootdown on every core.
  static constexpr std::size_t kThreadCache = 16;
  static constexpr std::size_t kHotStacks = 256;

  // stackSize is rounded up to whole pages; at most `keep` free stacks are
  // kept mapped.
  StackPool(std::size_t stackSize, std::size_t keep);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // Throws std::bad_alloc when the system refuses a mapping (or while
  // FailAllocations is on).
  boost::context::stack_context Allocate();
  void Deallocate(boost::context::stack_context& sc);

  std::size_t StackSize() const { return size_; }
  // Free stacks held by the pool itself (not by threads' caches).
  std::size_t FreeCount();

  // Test seam: while on, every Allocate fails as if the system had no
  // memory left.
  void FailAllocations(bool on) { failing_ = on; }

  // Takes back stacks of this pool (from a thread's cache).
  void GiveBack(std::vector<void*>& bases);

 private:
  // Keeps a released stack (or unmaps it), giving pages back as needed.
  void release(void* base);

  std::size_t size_;  // usable bytes, without the guard page
  std::size_t page_;
  std::size_t hotLimit_, coldLimit_;
  std::atomic<bool> failing_{false};
  std::mutex mu_;
  // Bases of free mappings (guard page first): those that keep their pages,
  // the last released at the back, and those that gave them back.
  std::deque<void*> hot_;
  std::vector<void*> cold_;
};

class StackAllocator {
 public:
  explicit StackAllocator(std::shared_ptr<StackPool> pool) : pool_(std::move(pool)) {}
  boost::context::stack_context allocate() const { return pool_->Allocate(); }
  void deallocate(boost::context::stack_context& sc) const { pool_->Deallocate(sc); }

 private:
  std::shared_ptr<StackPool> pool_;
};

}  // namespace http::detail
