// Internal to the server: the log lines a connection writes when it fails
// or refuses a client, in one place, so they can be read against what an
// operator sees. Each is one line without its date prefix (logx::Printf
// adds it), naming the client by its address. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/server/stream.h"

namespace http::detail {

// The TLS handshake failed, for reason, or took longer than its deadline
// (reason kHandshakeTimedOut).
inline constexpr std::string_view kHandshakeTimedOut = "timed out";
std::string HandshakeFailedLine(std::string_view remote, std::string_view reason);

// No stack could be had for the request's coroutine: 503 went out.
std::string NoStackLine(std::string_view remote);

// A deadline of phase passed (limit: Stream::ExpiredLimit); minRate: the
// body's least rate in bytes a second, named for Phase::kBodyRate.
std::string DeadlineLine(std::string_view remote, Stream::Phase phase,
                         std::chrono::milliseconds limit, std::size_t minRate);

// 503 went out: the listener's budget for unfinished request headers
// (bytes), or its places for requests whose body is still to come, would
// have been passed.
std::string NoRoomForHeaderLine(std::string_view remote, std::size_t headerBytes);
std::string NoRoomForUploadLine(std::string_view remote, std::size_t uploads);

// The handler of the request threw: what it said and the type thrown; two
// lines, each ending in a newline.
std::string PanicLines(std::string_view remote, std::string_view what, std::string_view type,
                       std::string_view method, std::string_view target);

// The transport itself failed on the connection (what: the exception's
// text, null when it had none).
std::string ConnectionFailedLine(const char* what);

}  // namespace http::detail
