// Sets of bytes as tables of 256 flags, made at compile time, for the
// per-byte checks that every header name and every href goes through.
#pragma once

#include <array>
#include <string_view>

namespace http {

// ASCII letters and digits, and the bytes of extra.
constexpr std::array<bool, 256> AlnumAnd(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

}  // namespace http
