#include "platform/http/mux.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/http/errorreply.h"
#include "platform/http/urlpath.h"

namespace http {

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::size_t kOptionsBodyLimit = 4096;

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}; only the first limit segments
// are decoded and kept, and count says how many there are in all.
ServeMux::Segments splitSegments(std::string_view path,
                                 std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  ServeMux::Segments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  out.count = std::size_t(std::count(path.begin(), path.end(), '/')) + 1;
  out.head.reserve(std::min(out.count, limit));
  while (out.head.size() < limit) {
    std::size_t slash = path.find('/');
    // The server refuses malformed escapes before routing; anything else
    // is compared as it stands.
    std::string_view segment = path.substr(0, slash);
    out.head.push_back(PercentDecode(segment).value_or(std::string(segment)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Whether CanonicalRoutePath would return path unchanged: rooted, and no
// empty, "." or ".." segment but for the empty one after a trailing "/".
bool isCanonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 1; i < path.size();) {
    std::size_t slash = std::min(path.find('/', i), path.size());
    std::string_view segment = path.substr(i, slash - i);
    if (segment.empty() || segment == "." || segment == "..") return false;
    i = slash + 1;
  }
  return true;
}

void serveStar(ResponseWriter& w, Request& r) {
  if (r.method == "OPTIONS") {
    char scratch[1024];
    std::size_t total = 0;
    while (total < kOptionsBodyLimit) {
      platform::Error err;
      std::size_t n =
          r.Read(std::span(scratch, std::min(sizeof scratch, kOptionsBodyLimit - total)), &err);
      if (n == 0 || err) break;
      total += n;
    }
    w.header().Set("Content-Length", "0");
    w.WriteHeader(200);
    return;
  }
  if (r.protoMinor >= 1) w.header().Set("Connection", "close");
  w.WriteHeader(400);
}

}  // namespace

std::string CanonicalRoutePath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailing = path.back() == '/';
  // Built in place, ".." cutting back to the last "/": a path of many
  // segments costs one copy of itself.
  std::string out;
  out.reserve(path.size() + 2);
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      out.resize(std::min(out.rfind('/'), out.size()));
      continue;
    }
    out.append("/").append(part);
  }
  if (out.empty() || trailing) out += '/';
  return out;
}

namespace {

// A Location that begins "//" or "/\" reads to a browser as another host
// (it takes a backslash for a slash): its second byte is percent-encoded,
// which names the same path here.
std::string sameHost(std::string_view target) {
  std::string out(target);
  if (out.size() >= 2 && out[0] == '/' && (out[1] == '/' || out[1] == '\\'))
    out.replace(1, 1, out[1] == '/' ? "%2F" : "%5C");
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view to) {
  const std::string target = sameHost(to);
  Header& h = w.header();
  h.Set("Location", target);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (get)
    w.Write("<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(301)) + "</a>.\n\n");
}

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("http: invalid pattern " + std::string(pattern));
  for (const Route& r : routes_)
    if (r.pattern == pattern)
      throw std::invalid_argument("http: multiple registrations for " + std::string(pattern));
  Route route;
  route.pattern = pattern;
  route.subtree = pattern.back() == '/';
  for (std::string& s : splitSegments(pattern).head) route.segments.push_back(std::move(s));
  if (route.subtree) route.segments.pop_back();
  depth_ = std::max(depth_, route.segments.size());
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

const ServeMux::Route* ServeMux::match(const Segments& segments) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!r.subtree) {
      // Nothing is more specific.
      if (segments.count == r.segments.size() &&
          std::equal(r.segments.begin(), r.segments.end(), segments.head.begin()))
        return &r;
      continue;
    }
    if (segments.count <= r.segments.size()) continue;
    if (!std::equal(r.segments.begin(), r.segments.end(), segments.head.begin())) continue;
    if (!best || r.segments.size() > best->segments.size()) best = &r;
  }
  return best;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*") return serveStar(w, r);
  if (r.method == "CONNECT" && !r.target.starts_with("/")) return ErrorReply(w, kNotFound, 404);

  // Most paths are canonical already; they are routed without a copy.
  std::string rebuilt;
  if (!isCanonical(r.rawPath)) rebuilt = CanonicalRoutePath(r.rawPath);
  std::string_view canonical = rebuilt.empty() ? std::string_view(r.rawPath) : rebuilt;
  std::string query = r.query.empty() ? "" : "?" + r.query;
  // No route compares more segments than it has itself; of the rest only
  // their number counts.
  const std::size_t limit = depth_;
  Segments segments = splitSegments(canonical, limit);
  const Route* route = match(segments);

  // A subtree named without its trailing "/".
  if (canonical.back() != '/' && !(route && !route->subtree)) {
    Segments withSlash = segments;
    withSlash.count++;
    if (withSlash.head.size() < limit) withSlash.head.emplace_back();
    const Route* sub = match(withSlash);
    if (sub && sub->subtree && sub->segments.size() + 1 == withSlash.count) {
      return Redirect(w, r, std::string(canonical) + "/" + query);
    }
  }
  if (canonical != r.rawPath) return Redirect(w, r, std::string(canonical) + query);
  if (!route) return ErrorReply(w, kNotFound, 404);
  route->handler(w, r);
}

}  // namespace http
