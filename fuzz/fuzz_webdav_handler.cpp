// The webdav handler with fuzzed request bodies (LOCK, PROPPATCH, PROPFIND)
// and fuzzed If, Destination, Timeout and Lock-Token values on the methods
// that read them.
//
// Input: byte 0 picks the request shape, byte 1 the resource and the
// Depth and Overwrite values, and the rest is the fuzzed text; shapes with
// two fuzzed values split it at the first newline. After the request, the
// tree is listed with PROPFIND, so that whatever the request stored (dead
// properties, locks with their owners) is rendered and checked as XML.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/webdav_fixture.h"

namespace {

constexpr std::string_view kPaths[] = {"/",          "/a.txt",      "/dir",     "/dir/",
                                       "/dir/b.txt", "/locked.txt", "/missing", "/dir/sub"};
constexpr std::string_view kDepths[] = {"", "0", "1", "infinity"};
constexpr std::string_view kLockBody =
    "<?xml version=\"1.0\"?><lockinfo xmlns=\"DAV:\"><lockscope><exclusive/></lockscope>"
    "<locktype><write/></locktype></lockinfo>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t shape = data[0];
  const uint8_t sel = data[1];
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view first = text, second;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    first = text.substr(0, nl);
    second = text.substr(nl + 1);
  }

  fuzz::WebdavFixture fx;
  std::string path(kPaths[sel & 7]);
  std::string_view depth = kDepths[(sel >> 3) & 3];
  std::string_view overwrite = (sel & 0x20) ? "F" : "T";
  fuzz::Headers h;
  if (!depth.empty()) h.emplace_back("Depth", depth);
  auto tok = [&](std::string_view v) { return fuzz::ReplaceToken(v, fx.Token()); };

  switch (shape % 14) {
    case 0:  // LOCK body
      fx.Do("LOCK", path, std::string(text), h);
      break;
    case 1:  // PROPPATCH body
      fx.Do("PROPPATCH", path, std::string(text), h);
      break;
    case 2:  // PROPFIND body
      fx.Do("PROPFIND", path, std::string(text), h);
      break;
    case 3:  // PUT with If
      h.emplace_back("If", tok(text));
      fx.Do("PUT", path, "new", h);
      break;
    case 4:  // COPY with Destination
      h.emplace_back("Destination", tok(text));
      h.emplace_back("Overwrite", overwrite);
      fx.Do("COPY", path, "", h);
      break;
    case 5:  // MOVE with Destination
      h.emplace_back("Destination", tok(text));
      h.emplace_back("Overwrite", overwrite);
      fx.Do("MOVE", path, "", h);
      break;
    case 6:  // LOCK with Timeout
      h.emplace_back("Timeout", text);
      fx.Do("LOCK", path, std::string(kLockBody), h);
      break;
    case 7:  // LOCK refresh with If
      h.emplace_back("If", tok(text));
      h.emplace_back("Timeout", "Second-60");
      fx.Do("LOCK", path, "", h);
      break;
    case 8:  // COPY with Destination and If
      h.emplace_back("Destination", tok(first));
      h.emplace_back("If", tok(second));
      h.emplace_back("Overwrite", overwrite);
      fx.Do("COPY", path, "", h);
      break;
    case 9:  // MOVE with Destination and If
      h.emplace_back("Destination", tok(first));
      h.emplace_back("If", tok(second));
      h.emplace_back("Overwrite", overwrite);
      fx.Do("MOVE", path, "", h);
      break;
    case 10:  // UNLOCK with Lock-Token
      h.emplace_back("Lock-Token", tok(text));
      fx.Do("UNLOCK", path, "", h);
      break;
    case 11:  // DELETE with If
      h.emplace_back("If", tok(text));
      fx.Do("DELETE", path, "", h);
      break;
    case 12:  // PROPPATCH with If, body after the newline
      h.emplace_back("If", tok(first));
      fx.Do("PROPPATCH", path, std::string(second), h);
      break;
    case 13:  // LOCK with Timeout and body
      h.emplace_back("Timeout", first);
      fx.Do("LOCK", path, std::string(second), h);
      break;
  }

  fx.Do("PROPFIND", "/", "", {{"Depth", "1"}});
  fx.Do("PROPFIND", "/dir", "", {{"Depth", "1"}});
  fx.Do("PROPFIND", "/locked.txt", "", {{"Depth", "0"}});
  return 0;
}
