// The HTTP/1.x server: a listener on one TCP port of every local address,
// and the connections it accepts.
//
// Connections are served by a pool of one thread per core (at least two),
// each running an event loop of its own; a connection stays on one loop.
// A connection between requests is parked in the reactor and holds no stack
// and no buffer; when a request arrives it gets a pooled coroutine stack
// for as long as the request runs. The handler is ordinary synchronous code;
// the socket reads and writes it causes look blocking to it but let the
// thread serve other connections meanwhile; long work that touches no
// socket lets the loop serve others through platform::Pace and
// platform::Offload (platform/base/cooperate.h).
//
// With a TlsConfig the listener speaks TLS 1.2 and 1.3 instead of plain
// HTTP; everything above the bytes is the same. A handshake that fails or
// does not end within Timeouts::handshake is logged and closes its
// connection only.
//
// Where a client could hold a connection's resources at will, it has a
// deadline (Timeouts); passing it closes the connection with one log
// line. A connection waiting idle for its next request (or its first) is
// closed without a word after Timeouts::idle; it holds no timer of its
// own for that: each loop keeps its idle connections in one list, longest
// idle first, and one coarse timer per loop ends those whose time passed.
//
// What all clients together may hold is bounded too (Limits): open
// connections (past the cap the longest-idle ones are closed, so a new
// client is served), requests with a body being read at once, and the
// bytes of unfinished request headers; a request past one of these is
// answered 503 with Retry-After and its connection closed. A body must
// keep a least rate once it has been waited for a while.
//
// Thread safety: the handler is called concurrently from the pool's threads.
// Listen, Port and Close may be called from any thread; Serve once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/http/http.h"
#include "platform/server/tls.h"

namespace http {

namespace detail {
class StackPool;
}

// How long the server waits for a client where waiting holds resources.
// From accepting a TLS connection to the end of its handshake.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// From the first byte of a request to the end of its header.
inline constexpr std::chrono::seconds kHeaderTimeout{60};
// Reading a body or writing an answer: the longest time no byte moves.
inline constexpr std::chrono::seconds kProgressTimeout{120};
// Closing: the longest the server reads and drops what a client still
// sends after the answer, so that closing does not reset the connection
// under an answer not yet read.
inline constexpr std::chrono::seconds kLingerTimeout{5};

// Waiting for the next request on a kept-alive connection (or the first on
// a new one, or on a TLS one after its handshake); a connection that holds
// part of a TLS record but no byte of a request waits idle too.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// Reading a body: how long the server waits for it before it must come at
// Limits::bodyMinRate (only the time spent waiting for the client counts).
inline constexpr std::chrono::seconds kBodyGrace{20};
// After Shutdown's grace has passed and running requests were cut off, how
// long the loops may still take to come back (a handler that touches no
// socket for a while) before they stop regardless.
inline constexpr std::chrono::seconds kCutWait{2};

struct Timeouts {
  std::chrono::milliseconds handshake = kHandshakeTimeout;
  std::chrono::milliseconds header = kHeaderTimeout;
  std::chrono::milliseconds progress = kProgressTimeout;
  std::chrono::milliseconds linger = kLingerTimeout;
  std::chrono::milliseconds idle = kIdleTimeout;
  std::chrono::milliseconds bodyGrace = kBodyGrace;
};

// How much all clients together may hold.
// A body waited for longer than Timeouts::bodyGrace must have come at this
// many bytes a second at least over the time waited (after the grace,
// each byte buys 1/rate seconds more), as Apache's mod_reqtimeout MinRate.
inline constexpr std::uint64_t kBodyMinRate = 500;
// Requests with a body whose body is still to come, at once.
inline constexpr std::size_t kMaxUploads = 1024;
// The bytes held by request headers that have not come whole, over all
// connections (each at most the header limit of a megabyte). The first
// kHeaderAllowance bytes of each are not counted, so the small header of a
// slow client is never refused.
inline constexpr std::size_t kHeaderBudget = std::size_t(64) << 20;
inline constexpr std::size_t kHeaderAllowance = 4096;
// Descriptors kept free below the process's open-file limit when the
// connection cap is derived from it: an eighth of the limit, at least 64
// and at most half of it, for the files requests open.
std::size_t ConnectionCapFor(std::uint64_t descriptorLimit);

struct Limits {
  // Open connections past which the longest-idle are closed for each new
  // one; 0: ConnectionCapFor(the soft open-file limit at each accept).
  std::size_t connections = 0;
  std::size_t uploads = kMaxUploads;
  std::size_t headerBytes = kHeaderBudget;
  std::uint64_t bodyMinRate = kBodyMinRate;  // bytes a second; 0: none
};

class Listener {
 public:
  // Binds ":PORT" (port 0 picks a free one) on every IPv4 and IPv6 address
  // and starts listening. On failure returns null and sets *err:
  // "listen tcp :PORT: bind: <reason>", or for a port outside 0..65535
  // (refused before any socket is made) "listen tcp: address PORT: invalid port".
  static std::unique_ptr<Listener> Listen(std::string_view addr, platform::Error* err);
  // The same for several addresses served alike ("127.0.0.1:9000",
  // "[::1]:9000"); fails with the first address that cannot be bound,
  // whose index goes to *failed when given.
  static std::unique_ptr<Listener> ListenAll(std::span<const std::string_view> addrs,
                                             platform::Error* err, std::size_t* failed = nullptr);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound port (of the first address).
  int Port() const;

  // The number of event loops (one thread each) Serve runs; 0, the
  // default, is one per usable core and at least two. Called before Serve.
  void SetLoops(unsigned n);

  // Serves TLS with this identity instead of plain HTTP. Called before Serve.
  void SetTls(std::shared_ptr<const TlsConfig> tls);
  // Replaces the waiting limits (tests shorten them). Called before Serve.
  void SetTimeouts(const Timeouts& timeouts);
  // Replaces the limits of what all clients together may hold. Called
  // before Serve.
  void SetLimits(const Limits& limits);
  // Runs requests on stacks of this pool instead of one of its own (tests
  // give one that fails on demand). Called before Serve.
  void SetStackPool(std::shared_ptr<detail::StackPool> pool);

  // Accepts and serves connections with the handler until the listener
  // fails or Close is called; returns why it stopped.
  platform::Error Serve(Handler handler);

  // Stops accepting and makes Serve return.
  void Close();

  // Stops accepting and lets what runs finish: each request that runs, or
  // arrives on an open connection meanwhile, is answered, and its
  // connection then closes. Serve returns once none is left. Requests
  // still running after grace have their connections shut (their handlers'
  // reads and writes fail from then on, with one log line), and loops
  // still held kCutWait later stop regardless. May be called from any
  // thread, also before Serve; later calls do nothing.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listen and Serve in one; TLS when tls is given.
platform::Error ListenAndServe(std::string_view addr, Handler handler,
                               std::shared_ptr<const TlsConfig> tls = nullptr);

}  // namespace http
