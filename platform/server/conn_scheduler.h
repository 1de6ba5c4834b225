// Internal to the server: the platform::Scheduler of one request coroutine.
//
// Yield posts the coroutine's resumption to its own event loop, behind the
// handlers that are ready there, and suspends. Offload runs the function on
// a small pool of threads shared by the whole process (made on first use)
// and resumes the coroutine on its own loop, so on its own thread, once the
// function returned. Await suspends the coroutine until another thread
// calls done, and resumes it the same way. The scheduler lives on the coroutine's stack for one
// handler call; a parked connection holds none.
//
// OffloadCount counts one listener's offloaded calls and awaited work still
// running, so that the server can outlive them: a call that ends resumes
// its coroutine through the listener's event loops.
//
// Thread safety: a RequestScheduler is used by its coroutine only;
// OffloadCount is thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/cooperate.h"
#include "platform/server/stream.h"

namespace http::detail {

// How many threads run offloaded calls, for all loops of the process
// together: enough to keep a disk busy, few enough to leave the cores to
// the loops.
inline constexpr unsigned kOffloadThreads = 4;

class OffloadCount {
 public:
  void Begin();
  void End();
  // Returns once no call is running.
  void WaitIdle();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

class RequestScheduler : public platform::Scheduler {
 public:
  // offloads: the listener's count, which outlives the request.
  RequestScheduler(asio::yield_context& yield, const std::shared_ptr<OffloadCount>& offloads)
      : yield_(yield), offloads_(offloads) {}

  void Yield() override;
  void Offload(const std::function<void()>& fn) override;
  void Await(const std::function<void(std::function<void()> done)>& start) override;

 private:
  asio::yield_context& yield_;
  const std::shared_ptr<OffloadCount>& offloads_;
};

// Makes a scheduler the thread's current one for a scope (the handler's
// call) and none after it, however the scope ends.
class Installed {
 public:
  explicit Installed(platform::Scheduler& s) { platform::SetCurrentScheduler(&s); }
  ~Installed() { platform::SetCurrentScheduler(nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

}  // namespace http::detail
