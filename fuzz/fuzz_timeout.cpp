// ParseTimeout on arbitrary bytes: a refusal leaves the duration alone, and
// no accepted count exceeds 2^32 - 1 seconds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mod/webdav/timeout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr uint64_t kSentinel = 0xdeadbeefcafeULL;
  webdav::LockDuration d = kSentinel;
  if (!webdav::ParseTimeout(in, &d)) {
    if (d != webdav::LockDuration(kSentinel)) std::abort();
    return 0;
  }
  if (d && *d > 4294967295ULL) std::abort();
  return 0;
}
