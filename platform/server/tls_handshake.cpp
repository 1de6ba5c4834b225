/*
 * Chains a readability wait, a peek and an asynchronous handshake on one socket, with one timer
 * over them all. The timer only cancels the socket, so each outcome reaches finish through the
 * chain's own callbacks.
 */
#include "platform/server/tls_handshake.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace http::detail {

void TlsHandshake::Start(std::shared_ptr<void> owner, tcp::socket& sock,
                         std::optional<TlsSocket>& tls, asio::ssl::context& context,
                         std::chrono::milliseconds limit, IdleLink& idle, Done done) {
  sock_ = &sock;
  tls_ = &tls;
  context_ = &context;
  idle_ = &idle;
  done_ = std::move(done);
  running_ = true;
  deadline_ = std::make_unique<asio::steady_timer>(sock.get_executor(), limit);
  deadline_->async_wait([this, owner](const boost::system::error_code& ec) {
    // An expiry already queued when finish destroys the timer arrives with ec clear; running_ then
    // keeps it from cancelling the connection's later operations.
    if (ec || !running_) return;
    // Whatever waits on the socket now ends with operation_aborted.
    timedOut_ = true;
    boost::system::error_code ignored;
    sock_->cancel(ignored);
  });
  waitFirstByte(std::move(owner));
}

void TlsHandshake::waitFirstByte(std::shared_ptr<void> owner) {
  sock_->async_wait(tcp::socket::wait_read,
                    [this, owner = std::move(owner)](const boost::system::error_code& ec) {
                      if (ec) return finish(timedOut_ ? Outcome::kTimedOut : Outcome::kFailed, ec);
                      begin(owner);
                    });
}

void TlsHandshake::begin(std::shared_ptr<void> owner) {
  char c;
  // Peeking leaves the byte in the socket for the TLS layer to read.
  ssize_t n = ::recv(sock_->native_handle(), &c, 1, MSG_PEEK);
  // A return of 0, or -1 with ECONNRESET, ends here; -1 with EAGAIN waits again.
  if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
    return finish(Outcome::kNoAttempt, {});
  if (n < 0) return waitFirstByte(std::move(owner));
  idle_->LeaveIdle();  // the handshake has a deadline of its own
  tls_->emplace(*sock_, *context_);
  (*tls_)->async_handshake(
      asio::ssl::stream_base::server,
      [this, owner = std::move(owner)](const boost::system::error_code& ec) {
        // timedOut_ goes first because the cancel arrives as an ordinary error.
        finish(timedOut_ ? Outcome::kTimedOut : ec ? Outcome::kFailed : Outcome::kDone, ec);
      });
}

void TlsHandshake::finish(Outcome outcome, const boost::system::error_code& ec) {
  running_ = false;
  deadline_.reset();
  // Emptied before the call, so done's captures are freed once it returns.
  std::exchange(done_, nullptr)(outcome, ec);
}

}  // namespace http::detail
