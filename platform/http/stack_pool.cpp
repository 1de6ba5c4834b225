#include "platform/http/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace http::detail {

namespace {
// Enough for every request of a busy moment to reuse a stack whose pages
// are still mapped: returning pages costs a TLB shootdown on every core.
constexpr std::size_t kHot = 256;
}

StackPool::StackPool(std::size_t stackSize, std::size_t keep)
    : page_(std::size_t(sysconf(_SC_PAGESIZE))), keep_(keep) {
  size_ = (stackSize + page_ - 1) / page_ * page_;
}

StackPool::~StackPool() {
  for (void* base : free_) munmap(base, size_ + page_);
}

boost::context::stack_context StackPool::Allocate() {
  void* base = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      base = free_.back();
      free_.pop_back();
    }
  }
  if (base == nullptr) {
    base = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (mprotect(base, page_, PROT_NONE) != 0) {
      munmap(base, size_ + page_);
      throw std::bad_alloc();
    }
  }
  boost::context::stack_context sc;
  sc.size = size_;
  sc.sp = static_cast<char*>(base) + page_ + size_;  // stacks grow down
  return sc;
}

void StackPool::Deallocate(boost::context::stack_context& sc) {
  void* base = static_cast<char*>(sc.sp) - sc.size - page_;
  std::size_t kept = FreeCount();
  // Beyond the few stacks that are reused at once, keep the mapping but give
  // its pages back (before another thread can take it); the next user
  // faults in only what it touches.
  if (kept >= kHot && kept < keep_) madvise(static_cast<char*>(base) + page_, size_, MADV_DONTNEED);
  {
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) {
      free_.push_back(base);
      return;
    }
  }
  munmap(base, size_ + page_);
}

std::size_t StackPool::FreeCount() {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace http::detail
