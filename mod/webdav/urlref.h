// URL references as the Destination header and the If header's resource
// tags carry them: an absolute URL or a path, whose host part and
// percent-decoded path the endpoint compares.
//
// Clients do not all escape what they send: bytes a URL may not hold but
// that carry no ambiguity (spaces, non-ASCII letters) are read as if they
// had been percent-encoded. Control characters, a malformed percent escape
// or a bad port make the text no URL reference.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace webdav {

struct URLRef {
  std::string scheme;    // lower case; "" when none
  std::string hostPort;  // host and optional port as written; "" when none
  std::string path;      // percent-decoded; query and fragment dropped
};

// Parses text; false when it is not a URL reference.
bool ParseURLRef(std::string_view text, URLRef* out);

}  // namespace webdav
