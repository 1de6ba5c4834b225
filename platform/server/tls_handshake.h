// Internal to the server: the TLS handshake of a connection.
//
// The connection is parked on its socket until the client's first bytes
// come, so a client that connects and sends nothing costs no TLS state;
// then the TLS layer is made and the handshake runs as an asynchronous
// operation, so no coroutine's stack waits for a slow client. The wait and
// the handshake together have the handshake deadline. A client that
// closes before its first byte made no attempt (port probes, readiness
// checks) and is told apart, to be closed without a word.
//
// Thread safety: used by the connection's own event loop only.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/server/conn_tls.h"
#include "platform/server/loop.h"

namespace http::detail {

class TlsHandshake {
 public:
  enum class Outcome {
    kDone,       // the TLS layer is ready
    kFailed,     // ec says why (also when the socket was closed meanwhile)
    kTimedOut,   // the deadline passed first
    kNoAttempt,  // the client closed before its first byte
  };
  using Done = std::function<void(Outcome, const boost::system::error_code& ec)>;

  // Waits for the client's first byte on sock, then makes *tls over it
  // with context and runs the handshake; idle is left (the handshake has a
  // deadline of its own) once that byte is there. done runs once, on the
  // socket's loop; owner is held until then, and done must not hold it.
  void Start(std::shared_ptr<void> owner, tcp::socket& sock, std::optional<TlsSocket>& tls,
             asio::ssl::context& context, std::chrono::milliseconds limit, IdleLink& idle,
             Done done);

 private:
  void waitFirstByte(std::shared_ptr<void> owner);
  void begin(std::shared_ptr<void> owner);
  void finish(Outcome outcome, const boost::system::error_code& ec);

  tcp::socket* sock_ = nullptr;
  std::optional<TlsSocket>* tls_ = nullptr;
  asio::ssl::context* context_ = nullptr;
  IdleLink* idle_ = nullptr;
  std::unique_ptr<asio::steady_timer> deadline_;  // while the handshake runs
  Done done_;
  bool running_ = false;
  bool timedOut_ = false;
};

}  // namespace http::detail
