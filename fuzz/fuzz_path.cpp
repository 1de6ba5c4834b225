// path::Clean, Base and Join on arbitrary bytes (the first byte splits the
// rest into two parts). Clean is idempotent, keeps a path absolute or
// relative, and leaves no empty, "." or (in an absolute result) ".."
// element; a relative result has ".." elements only in front. AppendClean
// appends exactly Clean; FirstElement is the first element of Clean of the
// rooted path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path/path.h"

namespace {

std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = p.starts_with('/') ? 1 : 0;
  while (start < p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

void checkClean(std::string_view p) {
  std::string c = path::Clean(p);
  if (c.empty() || path::Clean(c) != c) std::abort();
  bool abs = p.starts_with('/');
  if (c.starts_with('/') != abs) std::abort();
  if (c == "/" || c == ".") return;
  if (c.ends_with('/')) std::abort();
  bool pastDots = false;
  for (std::string_view e : elements(c)) {
    if (e.empty() || e == ".") std::abort();
    if (e == "..") {
      if (abs || pastDots) std::abort();
    } else {
      pastDots = true;
    }
  }
}

void checkAppendAndFirst(std::string_view prefix, std::string_view p) {
  std::string out(prefix);
  path::AppendClean(out, p);
  if (out != std::string(prefix) + path::Clean(p)) std::abort();
  std::string rooted = path::Clean("/" + std::string(p));
  std::vector<std::string_view> els = elements(rooted);
  std::string_view want = els.empty() ? std::string_view() : els.front();
  if (path::FirstElement(p) != want) std::abort();
}

void checkBase(std::string_view p) {
  std::string b = path::Base(p);
  if (b.empty()) std::abort();
  if (b != "/" && b.find('/') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = data[0] % (rest.size() + 1);
  std::string_view a = rest.substr(0, cut), b = rest.substr(cut);
  checkClean(rest);
  checkClean(a);
  checkClean(b);
  checkBase(rest);
  checkAppendAndFirst(a, b);
  if (!a.empty() && !b.empty()) {
    std::string joined = std::string(a) + "/" + std::string(b);
    if (path::Join(a, b) != path::Clean(joined)) std::abort();
  } else if (!a.empty() || !b.empty()) {
    if (path::Join(a, b) != path::Clean(a.empty() ? b : a)) std::abort();
  }
  return 0;
}
