// Internal to the server: one listening socket of a listener, and the
// state of its accept loop (the retry after a failure that passes).
//
// Thread safety: used by the listener's accepting thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace http::detail {

struct Acceptor {
  explicit Acceptor(boost::asio::io_context& io) : socket(io), retry(io) {}

  // Opens, binds and listens on addr ("host:port", "[v6]:port", or ":port"
  // for every address, IPv6 and IPv4 alike where the system has IPv6). On
  // failure returns null and sets *err to one line ("listen tcp ADDR:
  // bind: <reason>", "listen tcp: address ADDR: missing port in address").
  static std::unique_ptr<Acceptor> Open(boost::asio::io_context& io, std::string_view addr,
                                        platform::Error* err);

  std::string addr;
  boost::asio::ip::tcp::acceptor socket;
  boost::asio::steady_timer retry;
  std::chrono::milliseconds backoff{0};
};

}  // namespace http::detail
