// Internal to the server: serving one accepted connection.
//
// Between requests a connection is parked: an asynchronous wait for
// readability holds only the socket and a small state record. When bytes
// arrive, a coroutine on a pooled stack reads the request, runs the handler
// and writes the answer; it keeps going while pipelined requests are
// buffered. When none are, the coroutine of a plain connection waits on
// for the next request with a read of its own, as long as its thread has
// fewer than kWarmPerThread such waits (a newer one ends the oldest); a
// wait that ends so, and every other connection, parks.
//
// A connection waiting for its next request (or its first, or for its TLS
// handshake to begin) stands in its loop's idle list (loop.h), which closes
// it after the idle limit or when room is wanted for a new one.
//
// A TLS connection is parked the same way, on its socket, also before its
// handshake; the handshake runs as an asynchronous operation once the
// client's first bytes came, within the handshake deadline, and holds no
// coroutine either. Bytes the TLS layer already holds are served before
// the connection is parked again.
//
// Thread safety: one connection is served by at most one coroutine at a
// time; the shared context is read-only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/http/http.h"
#include "platform/server/conn_scheduler.h"
#include "platform/server/loop.h"
#include "platform/server/server.h"
#include "platform/server/stack_pool.h"
#include "platform/server/stream.h"

namespace http::detail {

// What all connections of one listener share.
struct ServeContext {
  Handler handler;
  StackAllocator stacks;
  std::shared_ptr<OffloadCount> offloads;
  std::shared_ptr<const TlsConfig> tls = nullptr;  // null: plain HTTP
  Timeouts timeouts = {};
  Limits limits = {};
  std::shared_ptr<Gauges> gauges = std::make_shared<Gauges>();
};

// On the loop's own thread: takes the accepted socket over (the listener
// counted it in gauges->conns already) and parks it, idle, until the client
// speaks (TLS when ctx->tls is set).
void StartConnection(tcp::socket sock, std::shared_ptr<const ServeContext> ctx, Loop& loop);

// How many connections of a loop may wait for their next request on the
// coroutine that answered the last one, rather than parked: as many as a
// thread keeps stacks for itself.
inline constexpr std::size_t kWarmPerThread = StackPool::kThreadCache;

// On a loop's own thread: ends the waits of the connections whose
// coroutine waits on for their next request, which then park, and lets
// no new one start. Returns whether any has yet to end (its coroutine
// resumes from the loop's queue). A loop stops once none is left, so that
// those coroutines end by themselves rather than being torn down with it.
bool EndWarmWaits();

// On a loop's own thread: begins the loop's stop. Requests that run are
// answered, and so is one that arrives on a connection of the loop before
// it stops; each such connection then closes ("Connection: close" where
// the answer has not begun). done runs on this thread once no request of
// the loop runs and no connection of it is closing, at once when none is.
// Connections that wait for their next request are left to the loop's end.
void StopServing(std::function<void()> done);

// On a loop's own thread, after StopServing: ends what still runs. Each
// connection whose request runs has its socket shut, so the handler's
// next read or write fails, and each closing one closes. Returns how many
// requests it so ended.
std::size_t CutServing();

}  // namespace http::detail
