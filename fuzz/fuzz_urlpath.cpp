// EscapePath and PercentDecode on arbitrary bytes: escaping leaves only the
// kept characters and "%XX" (upper-case hex) and decodes back to the input;
// text without "%" decodes to itself; a decoded text escapes and decodes
// back to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/urlpath.h"

namespace {

bool kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("-_.~$&+,/:;=@", c) != nullptr);
}

bool upperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void roundTrip(std::string_view s) {
  std::string e = http::EscapePath(s);
  for (size_t i = 0; i < e.size(); ++i) {
    if (e[i] == '%') {
      if (i + 2 >= e.size()) std::abort();
      if (!upperHex(e[i + 1]) || !upperHex(e[i + 2])) std::abort();
      i += 2;
    } else if (!kept(e[i])) {
      std::abort();
    }
  }
  std::optional<std::string> d = http::PercentDecode(e);
  if (!d || *d != s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  roundTrip(in);
  std::optional<std::string> d = http::PercentDecode(in);
  if (in.find('%') == std::string_view::npos && (!d || *d != in)) std::abort();
  if (d) roundTrip(*d);
  return 0;
}
