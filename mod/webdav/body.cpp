/*
 * Collects a request body in memory, giving up once it would pass the limit.
 */
#include "mod/webdav/body.h"

namespace webdav {

platform::Error ReadBody(http::Request& r, std::size_t limit, std::string* out, bool* tooLarge) {
  *tooLarge = false;
  out->clear();
  char buf[8192];
  for (;;) {
    platform::Error err;
    std::size_t n = r.Read(std::span<char>(buf, sizeof buf), &err);
    if (n > 0) {
      if (out->size() + n > limit) {
        *tooLarge = true;
        // No error is returned here, so the caller must check *tooLarge as well.
        return {};
      }
      out->append(buf, n);
    }
    if (err) return err;
    if (n == 0) return {};
  }
}

}  // namespace webdav
