// Lock tokens that are unique across instances and restarts: "urn:uuid:"
// and a random version-4 UUID (RFC 4122), the form RFC 4918 recommends for
// a URI that no other lock, anywhere, ever has.
#pragma once

#include <string>
#include <string_view>

namespace webdav {

inline constexpr std::string_view kUuidTokenScheme = "urn:uuid:";

// A new token from the system's cryptographic random source; false (and
// *token untouched) in the unlikely case that it gave no bytes.
bool NewUuidToken(std::string* token);

}  // namespace webdav
