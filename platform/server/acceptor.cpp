/*
 * Turns a listen address into a socket ready to accept. The text is split and the port checked
 * before a socket exists; then come open, options, bind and listen, in that order. One error code
 * is carried through the steps, and a failure returns null, with the half-made Acceptor closing
 * its socket as it is destroyed.
 */
#include "platform/server/acceptor.h"

#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <string>

#include "platform/server/socket_io.h"

namespace http::detail {

using platform::Error;
using tcp = asio::ip::tcp;

std::unique_ptr<Acceptor> Acceptor::Open(asio::io_context& io, std::string_view addr, Error* err) {
  // The last colon parts host from port, so "[::1]:80" gives "[::1]" and "80".
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    *err = Error::New("listen tcp: address " + std::string(addr) + ": missing port in address");
    return nullptr;
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view portText = addr.substr(colon + 1);
  unsigned port = 0;
  // An empty port, as in "localhost:" or ":", stays 0, which lets the system pick a free one at
  // bind.
  if (!portText.empty()) {
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535 ||
        portText[0] == '+') {
      *err = Error::New("listen tcp: address " + std::string(portText) + ": invalid port");
      return nullptr;
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  auto a = std::make_unique<Acceptor>(io);
  a->addr = std::string(addr);
  tcp::acceptor& acceptor = a->socket;
  std::string prefix = "listen tcp " + a->addr + ": ";
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // One dual-stack socket answers IPv4 and IPv6 alike; without IPv6,
    // IPv4 alone.
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      boost::system::error_code ignored;
      // When only the v6_only option failed, the socket is already open, and opening it again for
      // IPv4 would fail without this close.
      acceptor.close(ignored);
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    // Takes numeric addresses only; no name is looked up, so "localhost:80" ends here.
    auto ip = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      *err = Error::New("listen tcp: address " + std::string(addr) + ": invalid address");
      return nullptr;
    }
    ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) {
    *err = Error::New(prefix + "socket: " + Reason(ec));
    return nullptr;
  }
  // Must come before bind to have effect on it.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    *err = Error::New(prefix + "bind: " + Reason(ec));
    return nullptr;
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *err = Error::New(prefix + "listen: " + Reason(ec));
    return nullptr;
  }
  return a;
}

}  // namespace http::detail
