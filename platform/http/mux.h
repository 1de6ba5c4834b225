// ServeMux: the route table. Patterns are paths; one that ends in "/" is a
// subtree and matches itself and every path below it, any other matches
// only itself; the most specific match wins. Paths are compared segment by
// segment after percent-decoding, on the request path made canonical
// (repeated slashes, "." and ".." resolved). A non-canonical path is
// redirected to its canonical form, and a path that names a subtree
// without its trailing "/" to the subtree. The matched handler gets the
// request unchanged.
//
// Also answers the target "*" (OPTIONS: 200 with an empty body; anything
// else: 400) and CONNECT with an authority (404).
//
// Thread safety: register every pattern before serving; ServeHTTP may then
// be called concurrently.
#pragma once

#include <boost/container/small_vector.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/htmlescape.h"
#include "platform/http/http.h"

namespace http {

class ServeMux {
 public:
  // Throws std::invalid_argument for a pattern that does not begin with
  // "/" or that is registered twice.
  void Handle(std::string_view pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // A Handler that calls ServeHTTP; the mux must outlive it.
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

  // The leading segments of a path, decoded, and how many it has in all.
  // Routes are a few segments deep: those of a request stay off the heap.
  struct Segments {
    boost::container::small_vector<std::string, 4> head;
    std::size_t count = 0;
  };

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // decoded, without the trailing "" of a subtree
    bool subtree = false;
    Handler handler;
  };
  const Route* match(const Segments& segments) const;

  std::vector<Route> routes_;
  std::size_t depth_ = 0;  // the most segments of a route
};

// The path made canonical for routing: "" becomes "/", a leading "/" is
// added, "." and ".." and repeated slashes are resolved, a trailing "/"
// stays.
std::string CanonicalRoutePath(std::string_view path);

// Answers 301 to target: for GET and HEAD as text/html (GET with a short
// link body), for other methods with an empty body. A target that begins
// "//" or "/\\" has its second byte percent-encoded ("/%5Cevil.com"), so no
// browser reads it as another host.
void Redirect(ResponseWriter& w, const Request& r, std::string_view target);

}  // namespace http
