// StackPool: the stacks of the request coroutines.
//
// Each stack is its own mapping with an inaccessible guard page below it, so
// an overflow faults instead of overwriting a neighbour. Released stacks are
// kept (up to a bound) and handed out again, so a busy server does not map
// and unmap a stack per request; pages a kept stack touched are returned to
// the system, so an idle server does not hold the memory of its busiest
// moment.
//
// StackAllocator is the handle the coroutine library copies around; all
// copies share one pool. Thread-safe.
#pragma once

#include <boost/context/stack_context.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace http::detail {

class StackPool {
 public:
  // stackSize is rounded up to whole pages; at most `keep` free stacks are
  // kept mapped.
  StackPool(std::size_t stackSize, std::size_t keep);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // Throws std::bad_alloc when the system refuses a mapping.
  boost::context::stack_context Allocate();
  void Deallocate(boost::context::stack_context& sc);

  std::size_t StackSize() const { return size_; }
  std::size_t FreeCount();

 private:
  std::size_t size_;  // usable bytes, without the guard page
  std::size_t page_;
  std::size_t keep_;
  std::mutex mu_;
  std::vector<void*> free_;  // bases of the mappings (guard page first)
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
