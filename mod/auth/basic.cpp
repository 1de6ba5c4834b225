/*
 * Turns a Basic Authorization value into a name and password, and checks a password against a
 * stored crypt hash. Both paths work on temporary plaintext copies and overwrite them through Wipe
 * before returning. The output strings of the parser are written only on success, and wiping them
 * is left to the caller.
 */
#include "mod/auth/basic.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cstring>
#include <memory>

namespace auth {

namespace {

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

bool ParseBasic(std::string_view h, std::string* name, std::string* password) {
  constexpr std::string_view kScheme = "Basic";
  if (h.size() <= kScheme.size() || strncasecmp(h.data(), kScheme.data(), kScheme.size()) != 0 ||
      h[kScheme.size()] != ' ')
    return false;
  h.remove_prefix(kScheme.size());
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  // Padded base64, strictly: OpenSSL's decoder would skip blanks inside.
  if (h.empty() || h.size() % 4 != 0) return false;
  // Padding still decodes to zero bytes, so it is counted here and cut off below: "YTpiYw==" has 8
  // characters and pad 2, decodes to 6 bytes, and leaves the 4 of "a:bc".
  size_t pad = 0;
  while (pad < 2 && h[h.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < h.size() - pad; ++i)
    if (!base64Char(h[i])) return false;
  std::string decoded(h.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(h.data()), int(h.size()));
  if (n < 0 || size_t(n) < pad) {
    Wipe(decoded);
    return false;
  }
  decoded.resize(size_t(n) - pad);
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    Wipe(decoded);
    return false;
  }
  name->assign(decoded, 0, colon);
  password->assign(decoded, colon + 1);
  Wipe(decoded);
  return true;
}

bool Verify(std::string_view password, const std::string& hash) {
  // crypt reads a C string: a password with a NUL in it would be checked
  // only up to there.
  if (password.find('\0') != std::string_view::npos) return false;
  std::string phrase(password);
  // About 32 KiB of working memory: never on a request's small stack.
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting, giving crypt the method, salt and cost to repeat.
  const char* out = crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof *data);
  // Equal lengths must be established first, since the constant-time comparison reads hash.size()
  // bytes from out.
  const bool ok = out != nullptr && std::strlen(out) == hash.size() &&
                  CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  Wipe(phrase);
  return ok;
}

void Wipe(std::string& s) {
  // A plain clear would leave the bytes in place, and the compiler may drop an ordinary memset.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace auth
