#include "platform/server/conn_scheduler.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace http::detail {

namespace {

asio::thread_pool& offloadPool() {
  // Never destroyed: the loops of a server may still run while the process
  // exits, and a call must not meet a pool that is gone.
  static asio::thread_pool* pool = new asio::thread_pool(kOffloadThreads);
  return *pool;
}

}  // namespace

void OffloadCount::Begin() {
  std::lock_guard lock(mu_);
  ++running_;
}

void OffloadCount::End() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void OffloadCount::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void RequestScheduler::Yield() {
  Suspension away;
  asio::post(yield_.get_executor(), yield_);
}

void RequestScheduler::Offload(const std::function<void()>& fn) {
  std::exception_ptr failed;
  {
    Suspension away;
    offloads_->Begin();
    asio::async_initiate<asio::yield_context, void()>(
        [&fn, &failed, count = offloads_](auto resume) {
          // The loop keeps running while its coroutine waits for the pool.
          auto work = asio::make_work_guard(resume.get_executor());
          asio::post(offloadPool(), [&fn, &failed, count, work = std::move(work),
                                     resume = std::move(resume)]() mutable {
            try {
              fn();
            } catch (...) {
              failed = std::current_exception();
            }
            // Once posted, the coroutine may run on and its frame (fn,
            // failed) be gone: nothing of it is touched after this.
            asio::post(work.get_executor(), std::move(resume));
            work.reset();
            count->End();
          });
        },
        yield_);
  }
  if (failed) std::rethrow_exception(failed);
}

void RequestScheduler::Await(const std::function<void(std::function<void()> done)>& start) {
  Suspension away;
  offloads_->Begin();
  asio::async_initiate<asio::yield_context, void()>(
      [&start, count = offloads_](auto resume) {
        // done is a copyable function that may be called on any thread; the
        // coroutine's resumption (movable only) waits in shared state.
        using Resume = decltype(resume);
        struct Pending {
          Pending(Resume r, const std::shared_ptr<OffloadCount>& c)
              : work(asio::make_work_guard(r.get_executor())), resume(std::move(r)), count(c) {}
          decltype(asio::make_work_guard(std::declval<Resume&>().get_executor())) work;
          Resume resume;
          std::shared_ptr<OffloadCount> count;
        };
        auto p = std::make_shared<Pending>(std::move(resume), count);
        start([p] {
          // The frame of Await may be gone once the resumption is posted.
          std::shared_ptr<OffloadCount> c = p->count;
          asio::post(p->work.get_executor(), std::move(p->resume));
          p->work.reset();
          c->End();
        });
      },
      yield_);
}

}  // namespace http::detail
