/*
 * Serves small requests from operator new and large ones from private anonymous mappings.
 */
#include "mod/webdav/mappedresource.h"

#include <sys/mman.h>

#include <new>

namespace webdav {

void* MappedResource::do_allocate(size_t bytes, size_t align) {
  if (bytes < kMapped) return ::operator new(bytes, std::align_val_t(align));
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void MappedResource::do_deallocate(void* p, size_t bytes, size_t align) {
  // The size must pick the same branch as at allocation, or the memory would go to the wrong
  // release function.
  if (bytes < kMapped) {
    ::operator delete(p, bytes, std::align_val_t(align));
  } else {
    ::munmap(p, bytes);
  }
}

}  // namespace webdav
