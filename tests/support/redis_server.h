// RedisServer: a redis-server of a test's own, on a free loopback port, in
// a temporary folder, stopped when the test ends. Nothing of the machine's
// own Redis (service, configuration, data) is used.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class RedisServer {
 public:
  // Whether redis-server is installed; a test that needs it skips without.
  static bool Available();

  // Starts it (persistence off unless appendOnly: then every change is
  // written to an append-only file in its folder, as a deployment that
  // keeps locks across a Redis restart would have it). Throws when it does
  // not come to answer.
  explicit RedisServer(bool appendOnly = false);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // "redis://127.0.0.1:PORT/0"
  std::string Url() const;
  // The Unix socket it also listens on.
  std::string SocketPath() const { return dir_ + "/redis.sock"; }

  // Stops it (SIGTERM, waited for) and starts it again on the same port,
  // with the same folder.
  void Stop();
  void Start();
  // Freezes and thaws the process (SIGSTOP, SIGCONT): connections are still
  // accepted by the system, but nothing is answered.
  void Pause();
  void Resume();

  // Runs one command through redis-cli and returns what it printed.
  std::string Cli(const std::string& args) const;

 private:
  bool launch();  // false when it did not come to answer on port_
  std::string dir_;
  bool appendOnly_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
