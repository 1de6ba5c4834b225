// ParseURLRef on arbitrary bytes. Text with a control character is never a
// URL reference; the result does not depend on what *out held before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mod/webdav/urlref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  webdav::URLRef a;
  webdav::URLRef b{"stale:1", "/stale"};
  bool okA = webdav::ParseURLRef(in, &a);
  bool okB = webdav::ParseURLRef(in, &b);
  if (okA != okB) std::abort();
  if (okA && (a.hostPort != b.hostPort || a.path != b.path)) std::abort();
  if (okA) {
    for (char c : in) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
