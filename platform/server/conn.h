// Internal to the server: serving one accepted connection.
//
// Between requests a connection is parked: an asynchronous wait for
// readability holds only the socket and a small state record. When bytes
// arrive, a coroutine on a pooled stack reads the request, runs the handler
// and writes the answer; it keeps going while pipelined requests are
// buffered. When none are, the coroutine of a plain connection waits on
// for the next request with a read of its own, as long as its thread has
// fewer than kWarmPerThread such waits (warm_waits.h: a newer one ends the
// oldest); a wait that ends so, and every other connection, parks.
//
// A connection waiting for its next request (or its first, or for its TLS
// handshake to begin) stands in its loop's idle list (loop.h), which closes
// it after the idle limit or when room is wanted for a new one.
//
// A TLS connection is parked the same way, on its socket, also before its
// handshake (tls_handshake.h), which holds no coroutine either. Bytes the
// TLS layer already holds are served before the connection is parked
// again.
//
// Whether a request is served is for admission.h to say; what a loop's
// stop waits for is in serving.h; the connection's log lines are in
// conn_lines.h.
//
// Thread safety: one connection is served by at most one coroutine at a
// time; the shared context is read-only.
#pragma once

#include <memory>

#include "platform/http/http.h"
#include "platform/server/conn_scheduler.h"
#include "platform/server/loop.h"
#include "platform/server/server.h"
#include "platform/server/serving.h"
#include "platform/server/stack_pool.h"
#include "platform/server/stream.h"
#include "platform/server/warm_waits.h"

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

}  // namespace http::detail
