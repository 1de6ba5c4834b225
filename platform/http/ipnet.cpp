/*
 * Parses addresses and networks into a common byte form and tests whether a peer's address falls
 * inside a network. Both ParseIPNet and IPNet::Contains go through parseAddress, so mapped IPv6
 * addresses become IPv4 the same way on either side of a comparison. Contains first strips port
 * and brackets, then compares only the leading prefix bits.
 */
#include "platform/http/ipnet.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

namespace http {

namespace {

// An address alone, IPv4-mapped IPv6 addresses taken as IPv4.
bool parseAddress(std::string_view text, IPNet* out) {
  // inet_pton needs a terminated string, hence the copy below; the limit keeps that copy small.
  if (text.empty() || text.size() > 64) return false;
  const std::string s(text);
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out->bytes = {};
    std::memcpy(out->bytes.data(), &v4, 4);
    out->v4 = true;
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  out->bytes = {};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    std::memcpy(out->bytes.data(), v6.s6_addr + 12, 4);
    out->v4 = true;
  } else {
    std::memcpy(out->bytes.data(), v6.s6_addr, 16);
    out->v4 = false;
  }
  return true;
}

// The address part of "ip:port", "[v6]:port", "[v6]" or a bare address.
std::string_view hostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    // A missing "]" gives an empty host, which parseAddress refuses.
    return close == std::string_view::npos ? std::string_view() : addr.substr(1, close - 1);
  }
  size_t colon = addr.find(':');
  // More than one colon: an IPv6 address without brackets.
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos)
    return addr.substr(0, colon);
  return addr;
}

bool samePrefix(const IPNet& net, const IPNet& addr) {
  int bits = net.prefix;
  for (size_t i = 0; bits > 0; i++, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
    if ((net.bytes[i] & mask) != (addr.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool IPNet::Contains(std::string_view remoteAddr) const {
  IPNet addr;
  if (!parseAddress(hostOf(remoteAddr), &addr) || addr.v4 != v4) return false;
  return samePrefix(*this, addr);
}

bool ParseIPNet(std::string_view text, IPNet* out) {
  std::string_view address = text, bits;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    bits = text.substr(slash + 1);
    if (bits.empty()) return false;
  }
  IPNet net;
  if (!parseAddress(address, &net)) return false;
  // "::ffff:10.0.0.0/104" would need its bits counted from the IPv6 form.
  if (!bits.empty() && net.v4 && address.find(':') != std::string_view::npos) return false;
  const int max = net.v4 ? 32 : 128;
  net.prefix = max;
  if (!bits.empty()) {
    int n = -1;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    // The number must use up all the text, so "8x" fails; from_chars accepts a minus sign, hence
    // the test for n < 0.
    if (ec != std::errc() || end != bits.data() + bits.size() || n < 0 || n > max) return false;
    net.prefix = n;
  }
  // Bits past the prefix: "10.0.0.1/8" is most likely a mistake.
  for (int i = net.prefix; i < max; i++)
    if (net.bytes[size_t(i / 8)] & (0x80 >> (i % 8))) return false;
  *out = net;
  return true;
}

}  // namespace http
