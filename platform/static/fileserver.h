// The static page server: answers requests from a PageTree with index
// pages, folder listings, relative slash redirects, conditional requests
// and byte ranges (through ServeContent). Every method is served alike; the
// server leaves out the body of HEAD.
//
// The handler may be called from many threads at once; it keeps no state of
// its own beyond the shared, read-only tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/htmlescape.h"
#include "platform/http/http.h"
#include "platform/static/dirpagetree.h"
#include "platform/static/embeddedpagetree.h"
#include "platform/static/pagetree.h"

namespace http {

Handler FileServer(std::shared_ptr<PageTree> tree);

// A name written as a relative URL path: bytes outside the unreserved and
// path-safe set become "%XX", and "./" goes in front when the part before
// the first "/" holds a ":" (it would read as a scheme).
std::string RelativeURLPath(std::string_view name);

}  // namespace http
