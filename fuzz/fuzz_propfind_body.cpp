// ParsePropfind on arbitrary bytes: never crashes, and a body it accepts
// once it accepts again with the same names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mod/webdav/propfind_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  webdav::PropfindRequest a;
  platform::Error err = webdav::ParsePropfind(in, &a);
  if (err) {
    if (err.Text().empty()) std::abort();
    return 0;
  }
  webdav::PropfindRequest b;
  if (webdav::ParsePropfind(in, &b) || a.kind != b.kind || a.names != b.names) std::abort();
  for (const xmlx::Name& n : a.names) {
    if (n.local.empty()) std::abort();
  }
  return 0;
}
