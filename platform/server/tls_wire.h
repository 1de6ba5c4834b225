// Internal to the server: the Wire, the byte level under a connection's
// TLS layer (asio::ssl::stream reads and writes the socket through it).
//
// While a request coroutine runs, the Wire's blocking-looking reads and
// writes suspend that coroutine (through its Stream), so the TLS layer's
// synchronous operations cost no completion round trip; the handshake and
// the closing alert run as asynchronous operations before and after any
// coroutine, so no stack waits for a slow client. The Wire counts the
// bytes it handed up, so that the bytes the TLS layer holds but has not
// yet decrypted can be told.
//
// Thread safety: a connection's Wire is used by its own event loop only.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "platform/server/socket_io.h"
#include "platform/server/stream.h"

namespace http::detail {

class Wire {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit Wire(tcp::socket& sock) : sock_(&sock) {}

  executor_type get_executor() { return sock_->get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_->lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_->lowest_layer(); }
  tcp::socket& socket() { return *sock_; }

  // The stream of the request coroutine that runs now, whose coroutine the
  // synchronous operations suspend; null between requests.
  void Attach(Stream* stream) { stream_ = stream; }
  // From now on reads end at once (closing: the answer is out and the
  // client's close alert is not waited for).
  void StopReading() { stopped_ = true; }
  // Every byte handed to the TLS layer so far.
  uint64_t Delivered() const { return delivered_; }

  // From Hold until Release, the records written are gathered in *into and
  // leave in writes of at most kHeldLimit: a long answer is many records of
  // 16 KiB, and one system call each costs more than their copy. The limit
  // takes a whole 64 KiB write of the answer with its framing, and stays
  // within what a thread keeps of a text. Release sends what is left and
  // ends the gathering. For a request coroutine.
  static constexpr std::size_t kHeldLimit = 120 * 1024;
  void Hold(std::string* into) {
    into->reserve(kHeldLimit);
    held_ = into;
  }
  bool Holding() const { return held_ != nullptr; }
  // Ends the gathering without sending (after a failure).
  void Drop() { held_ = nullptr; }
  boost::system::error_code Release() {
    boost::system::error_code ec = sendHeld();
    held_ = nullptr;
    return ec;
  }

  // Synchronous operations, for a request coroutine (Attach first).
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& bufs, boost::system::error_code& ec) {
    asio::mutable_buffer b = *asio::buffer_sequence_begin(bufs);
    for (;;) {
      ec = {};
      if (stopped_) {
        ec = asio::error::eof;
        return 0;
      }
      std::size_t n = b.size() == 0 ? 0 : RecvSome(sock_->native_handle(), b, ec);
      delivered_ += n;
      if (ec != asio::error::would_block || stream_->ParkWhenIdle()) return n;
      if ((ec = stream_->WaitReady(tcp::socket::wait_read))) return 0;
    }
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& bufs, boost::system::error_code& ec) {
    asio::const_buffer b = *asio::buffer_sequence_begin(bufs);
    if (held_ != nullptr) {
      ec = {};
      if (held_->size() + b.size() > kHeldLimit && (ec = sendHeld())) return 0;
      held_->append(static_cast<const char*>(b.data()), b.size());
      return b.size();
    }
    return sendAll(b, ec) ? b.size() : 0;
  }

  // Asynchronous operations, for the handshake and the closing alert.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { startRead(std::move(handler), b); }, token,
        asio::mutable_buffer(*asio::buffer_sequence_begin(bufs)));
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { startWrite(std::move(handler), b); }, token,
        asio::const_buffer(*asio::buffer_sequence_begin(bufs)));
  }

 private:
  // Completes through the event loop, never inside the initiating call.
  template <typename Handler>
  void complete(Handler h, boost::system::error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(h, sock_->get_executor());
    asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  template <typename Handler>
  void startRead(Handler h, asio::mutable_buffer b) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (stopped_) {
      ec = asio::error::eof;
    } else if (b.size() != 0) {
      n = RecvSome(sock_->native_handle(), b, ec);
      delivered_ += n;
      if (ec == asio::error::would_block) {
        sock_->async_wait(tcp::socket::wait_read,
                          [this, h = std::move(h), b](boost::system::error_code wec) mutable {
                            if (wec) return complete(std::move(h), wec, 0);
                            startRead(std::move(h), b);
                          });
        return;
      }
    }
    complete(std::move(h), ec, n);
  }

  template <typename Handler>
  void startWrite(Handler h, asio::const_buffer b) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (b.size() != 0) {
      n = SendSome(sock_->native_handle(), std::span(&b, 1), ec);
      if (ec == asio::error::would_block) {
        sock_->async_wait(tcp::socket::wait_write,
                          [this, h = std::move(h), b](boost::system::error_code wec) mutable {
                            if (wec) return complete(std::move(h), wec, 0);
                            startWrite(std::move(h), b);
                          });
        return;
      }
    }
    complete(std::move(h), ec, n);
  }

  // Sends some of b, waiting while the socket is full; false with ec set
  // on failure.
  bool sendAll(asio::const_buffer b, boost::system::error_code& ec) {
    while (b.size() != 0) {
      ec = {};
      std::size_t n = SendSome(sock_->native_handle(), std::span(&b, 1), ec);
      if (ec == asio::error::would_block) {
        if ((ec = stream_->WaitReady(tcp::socket::wait_write))) return false;
        continue;
      }
      if (ec) return false;
      b += n;
    }
    return true;
  }
  boost::system::error_code sendHeld() {
    boost::system::error_code ec;
    if (held_ == nullptr || held_->empty()) return ec;
    sendAll(asio::buffer(*held_), ec);
    held_->clear();
    return ec;
  }

  tcp::socket* sock_;
  Stream* stream_ = nullptr;
  std::string* held_ = nullptr;
  uint64_t delivered_ = 0;
  bool stopped_ = false;
};

}  // namespace http::detail
