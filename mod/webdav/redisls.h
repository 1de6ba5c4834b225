// RedisLS: the lock manager kept in Redis, so that several processes (on
// one machine or several, over one shared folder) share their locks, and
// locks outlive a restart of any of them.
//
// It behaves as MemLS with TokenForm::Uuid does (the contract tests run
// against both). Each operation is one script that runs in Redis as one
// atomic step (redisls_lua.h): the purge of ended locks, the conflict check
// and the creation; a refresh; an unlock; a request's whole confirmation
// with its holds and temporary locks; their release. Expiry is each lock's own time as the caller's
// clock gives it, so the processes' clocks must agree (NTP).
//
// What a process leaves behind when it dies: its requests' temporary locks
// and holds carry its id, and it renews a key saying it is alive every
// heartbeat. When that key has lapsed (lease) the others end its temporary
// locks and let go of its holds when they meet them.
//
// When Redis cannot be reached or does not answer in time, an operation
// fails with kLocksUnavailable, whose text names the server and the reason.
// A release that fails, and a lock or confirmation that may have been made
// without a reply, are undone every heartbeat until Redis answers.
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
  // The bounds: maxLocks counts the locks of every process sharing the
  // store.
  LockLimits limits;
  // How long this process's temporary locks and holds outlive its last
  // word to Redis, and how often it says a word (and retries what failed).
  std::chrono::milliseconds lease{10000};
  std::chrono::milliseconds heartbeat{2000};
};

std::unique_ptr<LockSystem> NewRedisLS(RedisLSOptions options);

}  // namespace webdav
