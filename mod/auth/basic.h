// HTTP Basic credentials (RFC 7617) and checking a password against the
// hash of a password file, by the system's libcrypt.
//
// Thread safety: plain functions over their arguments.
#pragma once

#include <string>
#include <string_view>

namespace auth {

// Reads an Authorization value "Basic <base64 of name:password>" (the
// scheme in any case). False when it is not that: another scheme, text
// that is not base64, or no ":" after the name. The password may hold
// ":" itself.
bool ParseBasic(std::string_view header, std::string* name, std::string* password);

// Whether password hashes to hash (bcrypt, sha512-crypt, yescrypt, as
// crypt(3) writes them). Takes as long as the hash asks for (tens of
// milliseconds of CPU for bcrypt at cost 10): call it off the event loop.
bool Verify(std::string_view password, const std::string& hash);

// Overwrites the text's bytes, so that a password does not linger in
// memory that is given back.
void Wipe(std::string& s);

}  // namespace auth
