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

namespace {
// Each thread keeps a few released stacks of its own: a request's stack is
// taken and given back on the thread that runs its connection, so the
// common case touches no lock shared between threads.
// (Every pool of the process makes stacks of one size; a pool of another
// size bypasses the cache.)
constexpr std::size_t kThreadCache = 32;
thread_local std::vector<void*> threadCache;
thread_local std::size_t threadCacheSize = 0;

bool useCache(std::size_t size) {
  if (threadCacheSize == 0) threadCacheSize = size;
  return threadCacheSize == size;
}
}  // namespace

boost::context::stack_context StackPool::Allocate() {
  void* base = nullptr;
  if (useCache(size_) && !threadCache.empty()) {
    base = threadCache.back();
    threadCache.pop_back();
  } else {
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
  if (useCache(size_) && threadCache.size() < kThreadCache) {
    threadCache.push_back(base);
    return;
  }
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
