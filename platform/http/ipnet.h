// IP addresses and networks ("127.0.0.1", "::1", "10.0.0.0/8",
// "fd00::/8"), for the peers whose forwarding headers are believed. An
// IPv4 address seen through an IPv6 socket ("::ffff:10.1.2.3") counts as
// the IPv4 address.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace http {

struct IPNet {
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four
  bool v4 = true;
  int prefix = 32;  // leading bits that count

  // Whether the peer of remoteAddr ("ip:port", "[v6]:port", or an address
  // alone) lies in this network.
  bool Contains(std::string_view remoteAddr) const;
};

// Parses an address, or an address with "/bits" (at most 32 for IPv4, 128
// for IPv6); the bits past the prefix must be zero. False when it is none.
bool ParseIPNet(std::string_view text, IPNet* out);

}  // namespace http
