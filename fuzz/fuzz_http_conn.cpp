// The server's connection code on arbitrary bytes: each input is what a
// client sends on one connection (any number of pipelined requests) before
// it half-closes; the answers are read until the server closes.
//
// The transport is written against asio TCP sockets, so the input goes
// through a socket pair inside this process: one end, wrapped as a TCP
// socket, is handed to the same StartConnection the listener uses, with
// the webdav handler over a fresh in-memory tree behind it; one
// single-threaded event loop runs both ends until neither has work. (A
// loopback TCP connection per input would leave tens of thousands of
// connections in TIME_WAIT and run the machine out of ports.)
//
// Checks: whatever the server sends starts with a status line, and no
// handler call ends in an exception (the server would survive it, but it
// is a fault of the handler).
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/context/fiber.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/webdav_fixture.h"
#include "platform/server/conn.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Loop {
  asio::io_context io{1};
  std::shared_ptr<http::detail::StackPool> stacks =
      std::make_shared<http::detail::StackPool>(256 * 1024, 64);
  std::shared_ptr<http::detail::OffloadCount> offloads =
      std::make_shared<http::detail::OffloadCount>();
};

Loop& loop() {
  static Loop* l = [] {
    signal(SIGPIPE, SIG_IGN);  // as the listener does: a closed peer must not end the process
    return new Loop;
  }();
  return *l;
}

struct Client {
  tcp::socket sock;
  std::string_view in;
  std::string out;
  std::array<char, 4096> buf{};

  void start() {
    asio::async_write(sock, asio::buffer(in.data(), in.size()),
                      [this](const boost::system::error_code&, std::size_t) {
                        boost::system::error_code ignored;
                        sock.shutdown(tcp::socket::shutdown_send, ignored);
                        readMore();
                      });
  }
  void readMore() {
    sock.async_read_some(asio::buffer(buf),
                         [this](const boost::system::error_code& ec, std::size_t n) {
                           out.append(buf.data(), n);
                           if (ec) {
                             boost::system::error_code ignored;
                             sock.close(ignored);
                             return;
                           }
                           readMore();
                         });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Loop& l = loop();
  fuzz::WebdavFixture fx;
  http::Handler inner = fx.Handler();
  http::Handler handler = [inner](http::ResponseWriter& w, http::Request& r) {
    try {
      inner(w, r);
    } catch (const boost::context::detail::forced_unwind&) {
      throw;
    } catch (const std::exception&) {
      std::abort();
    }
  };
  auto ctx = std::make_shared<const http::detail::ServeContext>(http::detail::ServeContext{
      std::move(handler), http::detail::StackAllocator(l.stacks), l.offloads});

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  Client client{tcp::socket(l.io), std::string_view(reinterpret_cast<const char*>(data), size), {}};
  tcp::socket server(l.io);
  boost::system::error_code ec;
  client.sock.assign(tcp::v4(), fds[0], ec);
  if (ec) std::abort();
  server.assign(tcp::v4(), fds[1], ec);
  if (ec) std::abort();
  http::detail::StartConnection(std::move(server), ctx);
  client.start();
  l.io.restart();
  l.io.run();
  l.offloads->WaitIdle();

  // FUZZ_PRINT=1 shows the answers when replaying an input.
  static const bool print = std::getenv("FUZZ_PRINT") != nullptr;
  if (print) std::fprintf(stderr, "--- answer:\n%s\n---\n", client.out.c_str());
  if (!client.out.empty() && !client.out.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr,
                 "answer of %zu bytes does not start with a status line:", client.out.size());
    for (size_t i = 0; i < client.out.size() && i < 64; ++i)
      std::fprintf(stderr, " %02x", static_cast<unsigned char>(client.out[i]));
    std::fprintf(stderr, "\n");
    std::abort();
  }
  return 0;
}
