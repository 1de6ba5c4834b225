#include "platform/http/mux.h"

#include <stdexcept>

#include "platform/http/errorreply.h"
#include "platform/http/urlpath.h"

namespace http {

namespace {

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::size_t kOptionsBodyLimit = 4096;

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    // The server refuses malformed escapes before routing; anything else
    // is compared as it stands.
    std::string_view segment = path.substr(0, slash);
    out.push_back(PercentDecode(segment).value_or(std::string(segment)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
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
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) out.append("/").append(p);
  if (out.empty() || trailing) out += '/';
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view target) {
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
  route.segments = splitSegments(pattern);
  if (route.subtree) route.segments.pop_back();
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

const ServeMux::Route* ServeMux::match(const std::vector<std::string>& segments) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!r.subtree) {
      if (r.segments == segments) return &r;  // nothing is more specific
      continue;
    }
    if (segments.size() <= r.segments.size()) continue;
    if (!std::equal(r.segments.begin(), r.segments.end(), segments.begin())) continue;
    if (!best || r.segments.size() > best->segments.size()) best = &r;
  }
  return best;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*") return serveStar(w, r);
  if (r.method == "CONNECT" && !r.target.starts_with("/")) return ErrorReply(w, kNotFound, 404);

  std::string canonical = CanonicalRoutePath(r.rawPath);
  std::string query = r.query.empty() ? "" : "?" + r.query;
  std::vector<std::string> segments = splitSegments(canonical);
  const Route* route = match(segments);

  // A subtree named without its trailing "/".
  if (canonical.back() != '/' && !(route && !route->subtree)) {
    std::vector<std::string> withSlash = segments;
    withSlash.emplace_back();
    const Route* sub = match(withSlash);
    if (sub && sub->subtree && sub->segments.size() + 1 == withSlash.size()) {
      return Redirect(w, r, canonical + "/" + query);
    }
  }
  if (canonical != r.rawPath) return Redirect(w, r, canonical + query);
  if (!route) return ErrorReply(w, kNotFound, 404);
  route->handler(w, r);
}

}  // namespace http
