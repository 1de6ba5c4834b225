// MappedResource: a memory resource whose large pieces are mapped for
// themselves, for stores that must give their memory back when let go.
// Thread safety: as operator new; any thread may use it.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace webdav {

// Where the stores take their memory: large pieces are mapped directly, so
// that a store let go gives its pages back to the system at once, whatever
// thread the allocator would have kept them for.
class MappedResource final : public std::pmr::memory_resource {
  static constexpr std::size_t kMapped = 64 * 1024;

  void* do_allocate(size_t bytes, size_t align) override;
  void do_deallocate(void* p, size_t bytes, size_t align) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace webdav
