// RedisLS: the lock manager kept in Redis, so that several processes (on
// one machine or several, over one shared folder) share their locks, and
// locks outlive a restart of any of them.
//
// It behaves as MemLS with TokenForm::Uuid does (the contract tests run
// against both). Each operation is one script that runs in Redis as one
// atomic step (redisls_lua.h): the purge of ended locks, the conflict check
// and the creation; a refresh; an unlock; a confirmation and its hold; a
// release. Expiry is each lock's own time as the caller's clock gives it,
// so the processes' clocks must agree (NTP).
//
// What a process leaves behind when it dies: its temporary locks and its
// holds carry its id, and it renews a key saying it is alive every
// heartbeat. When that key has lapsed (lease) the others end its temporary
// locks and let go of its holds when they meet them.
//
// When Redis cannot be reached or does not answer in time, an operation
// fails with kLocksUnavailable, whose text names the server and the reason.
// A release that fails, a temporary lock that could not be removed, and a
// lock or hold whose creation may have happened without a reply are
// retried every heartbeat until Redis answers.
//
// Thread safety: any number of threads may call at once; a caller inside a
// request is suspended while Redis answers, and holds no thread meanwhile.
// A Hold may outlive the manager.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mod/webdav/locksystem.h"
#include "platform/redis/client.h"

namespace webdav {

struct RedisLSOptions {
  redis::Options redis;             // the server, and how long to wait for it
  std::string prefix = "tolmfsd:";  // put before every key: deployments may share a Redis
  Clock clock = platform::Now;
  // How long this process's temporary locks and holds outlive its last
  // word to Redis, and how often it says a word (and retries what failed).
  std::chrono::milliseconds lease{10000};
  std::chrono::milliseconds heartbeat{2000};
};

std::unique_ptr<LockSystem> NewRedisLS(RedisLSOptions options);

}  // namespace webdav
