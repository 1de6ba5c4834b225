/*
 * Builds a random version-4 UUID token and stores it only once the random source has delivered.
 */
#include "mod/webdav/locktoken.h"

#include <openssl/rand.h>

namespace webdav {

bool NewUuidToken(std::string* token) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return false;
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4: random
  b[8] = (b[8] & 0x3f) | 0x80;  // the RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string out(kUuidTokenScheme);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes group the hex digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  *token = std::move(out);
  return true;
}

}  // namespace webdav
