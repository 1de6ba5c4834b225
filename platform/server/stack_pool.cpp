#include "platform/server/stack_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace http::detail {

namespace {

// The stacks a thread released last, all of one pool, which the cache
// keeps alive; they go back to it when the thread ends.
struct ThreadCache {
  std::shared_ptr<StackPool> owner;
  std::vector<void*> stacks;
  ~ThreadCache() {
    if (owner) owner->GiveBack(stacks);
  }
};
thread_local ThreadCache cache;

}  // namespace

namespace {

// A leak checker scans thread stacks but not these: what a suspended
// request holds only on its own stack would look leaked to it.
void mapped(void* usable, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_register_root_region(usable, size);
#else
  (void)usable;
  (void)size;
#endif
}
void unmapping(void* usable, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_unregister_root_region(usable, size);
#else
  (void)usable;
  (void)size;
#endif
}

}  // namespace

StackPool::StackPool(std::size_t stackSize, std::size_t keep)
    : page_(std::size_t(sysconf(_SC_PAGESIZE))) {
  size_ = (stackSize + page_ - 1) / page_ * page_;
  hotLimit_ = std::min(keep, kHotStacks);
  coldLimit_ = keep - hotLimit_;
}

StackPool::~StackPool() {
  auto drop = [this](void* base) {
    unmapping(static_cast<char*>(base) + page_, size_);
    munmap(base, size_ + page_);
  };
  for (void* base : hot_) drop(base);
  for (void* base : cold_) drop(base);
}

boost::context::stack_context StackPool::Allocate() {
  if (failing_) throw std::bad_alloc();
  void* base = nullptr;
  if (cache.owner.get() == this && !cache.stacks.empty()) {
    base = cache.stacks.back();
    cache.stacks.pop_back();
  } else {
    std::lock_guard lock(mu_);
    if (!hot_.empty()) {
      base = hot_.back();
      hot_.pop_back();
    } else if (!cold_.empty()) {
      base = cold_.back();
      cold_.pop_back();
    }
  }
  if (base == nullptr) {
    base = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    if (mprotect(base, page_, PROT_NONE) != 0) {
      munmap(base, size_ + page_);
      throw std::bad_alloc();
    }
    mapped(static_cast<char*>(base) + page_, size_);
  }
  boost::context::stack_context sc;
  sc.size = size_;
  sc.sp = static_cast<char*>(base) + page_ + size_;  // stacks grow down
  return sc;
}

void StackPool::Deallocate(boost::context::stack_context& sc) {
  void* base = static_cast<char*>(sc.sp) - sc.size - page_;
  if (cache.owner.get() != this) {
    // The thread turns to this pool: the stacks it kept of another go back.
    if (cache.owner) cache.owner->GiveBack(cache.stacks);
    cache.owner = weak_from_this().lock();  // none for a pool not owned by a shared_ptr
  }
  if (cache.owner && cache.stacks.size() < kThreadCache) {
    cache.stacks.push_back(base);
    return;
  }
  release(base);
}

void StackPool::GiveBack(std::vector<void*>& bases) {
  for (void* base : bases) release(base);
  bases.clear();
}

void StackPool::release(void* base) {
  void* cooled = nullptr;
  {
    std::lock_guard lock(mu_);
    hot_.push_back(base);
    if (hot_.size() <= hotLimit_) return;
    // The stack released longest ago gives its pages back; it is out of
    // every list meanwhile, so no one runs on it.
    cooled = hot_.front();
    hot_.pop_front();
  }
  madvise(static_cast<char*>(cooled) + page_, size_, MADV_DONTNEED);
  {
    std::lock_guard lock(mu_);
    if (cold_.size() < coldLimit_) {
      cold_.push_back(cooled);
      return;
    }
  }
  unmapping(static_cast<char*>(cooled) + page_, size_);
  munmap(cooled, size_ + page_);
}

std::size_t StackPool::FreeCount() {
  std::lock_guard lock(mu_);
  return hot_.size() + cold_.size();
}

}  // namespace http::detail
