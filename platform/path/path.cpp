#include "platform/path/path.h"

namespace path {

namespace {

// Whether Clean would return p unchanged: no empty, "." or ".." element
// and no trailing "/" (a relative path may not start with ".." either,
// which keeps the test simple). Most paths a server sees are already
// clean, and this scan is far cheaper than rebuilding them.
bool alreadyClean(std::string_view p) {
  if (p == "/") return true;
  if (p.back() == '/') return false;
  // One pass: at each element's start, refuse an empty, "." or ".."
  // element.
  const size_t n = p.size();
  for (size_t i = p[0] == '/' ? 1 : 0; i < n;) {
    if (p[i] == '/') return false;
    if (p[i] == '.') {
      if (i + 1 == n || p[i + 1] == '/') return false;
      if (p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')) return false;
    }
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view p) {
  std::string out;
  AppendClean(out, p);
  return out;
}

void AppendClean(std::string& out, std::string_view p) {
  if (p.empty()) {
    out.push_back('.');
    return;
  }
  if (alreadyClean(p)) {
    out.append(p);
    return;
  }
  // Clean but for one trailing slash, the form names of folders take.
  if (p.size() > 1 && p.back() == '/' && alreadyClean(p.substr(0, p.size() - 1))) {
    out.append(p.substr(0, p.size() - 1));
    return;
  }
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  // Everything before base is the caller's and stays as it is.
  const size_t base = out.size();
  out.reserve(base + n);
  if (rooted) out.push_back('/');
  // dotdot is where ".." may stop backtracking: after the root, or after
  // the leading ".." elements of a relative path.
  size_t dotdot = out.size();
  size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element and its separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (out.size() != base) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? base + 1 : base)) out.push_back('/');
      size_t end = p.find('/', r);
      if (end == std::string_view::npos) end = n;
      out.append(p.substr(r, end - r));
      r = end;
    }
  }
  if (out.size() == base) out.push_back('.');
}

std::string_view FirstElement(std::string_view p) {
  // Cleaning keeps a stack of elements; its bottom is the first element.
  // Only the bottom and the depth are needed to know it.
  std::string_view first;
  size_t depth = 0;
  while (!p.empty()) {
    const size_t slash = p.find('/');
    const std::string_view element = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (depth > 0) --depth;  // at the root, ".." is dropped
      continue;
    }
    if (depth++ == 0) first = element;
  }
  return depth == 0 ? std::string_view() : first;
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  // A folder's name ends in "/" already (as a walk's do); a second one
  // would only be cleaned away again.
  joined.append(a);
  if (!a.ends_with('/')) joined.push_back('/');
  joined.append(b);
  if (alreadyClean(joined)) return joined;
  return Clean(joined);
}

}  // namespace path
