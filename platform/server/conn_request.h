// Internal to the server: one request on a connection, from the first
// byte of its head to the end of its answer.
//
// The head is read with its deadline and budget (Stream::ReadHeader), the
// parser's refusals are answered, the head is judged (admission.h), a
// place is taken for a body still to come, and the handler is called with
// the request's scheduler installed; what it throws is logged and ends the
// connection. Runs on the connection's request coroutine; what the
// connection does next is the caller's.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <string>

#include "platform/server/conn.h"
#include "platform/server/stream.h"

namespace http::detail {

// What the connection does after a request.
enum class Next {
  kKeep,   // serve the next request
  kClose,  // close after the answer, lingering
  kAbort,  // close at once: the client went away or nothing more can be trusted
  kPark,   // no request came after all: idle as it was
};

// Serves one request of the client at remote on stream; buf holds what was
// read of the connection and not yet parsed, and keeps what follows.
Next ServeRequest(Stream& stream, boost::beast::flat_buffer& buf, const ServeContext& ctx,
                  const std::string& remote);

}  // namespace http::detail
