// Client: one connection to a Redis server (hiredis), served by a thread of
// its own, so that no event loop ever waits on the network.
//
// Commands from any thread queue up; the client's thread writes all that
// queued since its last turn in one write, without waiting for the replies
// to earlier ones, and hands out replies in order as they come (a
// pipeline), so callers running at once share system calls and round
// trips. A request that calls Call is suspended meanwhile (platform::Await)
// and holds no thread.
//
// Bounded waits: a connection must be made within connectTimeout, and each
// command's reply must come within replyTimeout of its write.
// Any failure closes the connection; for retryDelay after it every command
// fails at once with the same reason, without trying (so that a server that
// is gone or hangs costs a caller at most one wait, not one per queued
// command); the first command after that connects afresh.
//
// Failures are told apart by what may have happened in Redis:
// kUnreachable: the command was never sent, so it did not run.
// kNoReply: it was sent and no reply came; it may have run.
// An error reply from the server (-ERR ...) is a Reply, not a failure.
//
// Thread safety: Send and Call may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/redis/address.h"

namespace redis {

extern const platform::Kind kUnreachable;  // "redis: unreachable"
extern const platform::Kind kNoReply;      // "redis: no reply"

struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string str;  // Status, Error and String
  int64_t integer = 0;
  std::vector<Reply> elements;  // Array

  bool IsError() const { return type == Type::Error; }
};

struct Options {
  Address address;
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds replyTimeout{1000};
  std::chrono::milliseconds retryDelay{1000};
};

class Client {
 public:
  explicit Client(Options options);
  // Stops the thread; commands still queued fail with kUnreachable.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues a command (its arguments, binary-safe). done runs exactly once,
  // on the client's thread, with the reply or the failure (whose text names
  // the server: "redis 127.0.0.1:6379: connect: connection refused"); it
  // must be quick and must not wait for the client.
  using Done = std::function<void(Reply reply, platform::Error err)>;
  void Send(std::vector<std::string> args, Done done);

  // Sends a command and waits for its reply; a failure in *err.
  Reply Call(std::vector<std::string> args, platform::Error* err);

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A Lua script run by its SHA-1 digest (EVALSHA), and sent whole (EVAL) when
// the server does not know it yet, which also makes the server keep it.
class Script {
 public:
  explicit Script(std::string text);
  Reply Run(Client& client, const std::vector<std::string>& keys,
            const std::vector<std::string>& args, platform::Error* err) const;
  const std::string& Sha() const { return sha_; }

 private:
  std::string text_;
  std::string sha_;  // lower-case hex
};

}  // namespace redis
