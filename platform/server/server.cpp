#include "platform/server/server.h"

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <limits>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/server/acceptor.h"
#include "platform/server/conn.h"
#include "platform/server/socket_io.h"
#include "platform/server/warm_waits.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::Error;

namespace {

constexpr std::size_t kStackSize = 256 * 1024;
constexpr std::size_t kStacksKept = 1024;
// glibc's own starting bound for blocks mapped on their own, held fixed.
constexpr int kMapFrom = 128 * 1024;
constexpr std::string_view kClosed = "http: Server closed";

// Accept failures that pass: out of descriptors or memory for a moment, or
// a client that gave up before it was accepted.
bool transient(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// The cores this process may run on (a taskset or a container's CPU set
// counts, unlike hardware_concurrency): one worker thread each.
unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// Stops a worker's loop once no connection's coroutine waits on it for a
// next request: those park first, so their coroutines end by themselves
// instead of being torn down with the loop.
void stopWhenParked(asio::io_context& loop) {
  asio::post(loop, [&loop] {
    if (detail::EndWarmWaits()) return stopWhenParked(loop);
    loop.stop();
  });
}

}  // namespace

std::size_t ConnectionCapFor(std::uint64_t descriptorLimit) {
  if (descriptorLimit >= std::uint64_t(std::numeric_limits<std::size_t>::max()) / 2)
    return std::numeric_limits<std::size_t>::max();
  const std::size_t limit = std::size_t(descriptorLimit);
  const std::size_t reserve = std::min(std::max<std::size_t>(limit / 8, 64), limit / 2);
  return std::max<std::size_t>(limit - reserve, 1);
}

struct Listener::Impl {
  unsigned loops = 0;  // 0: one per usable core
  std::shared_ptr<const TlsConfig> tls;
  Timeouts timeouts;
  Limits limits;
  std::shared_ptr<detail::StackPool> stacks;
  // Connections live on the workers' loops, one per thread, so a
  // connection's work never crosses threads and the threads share no
  // scheduler lock. Declared before the acceptors' context: a pending
  // accept holds a socket of a worker's, so that context goes first.
  std::vector<std::unique_ptr<detail::Loop>> workers;
  asio::io_context io{1};
  std::size_t next = 0;
  std::vector<std::unique_ptr<detail::Acceptor>> acceptors;
  std::shared_ptr<const detail::ServeContext> ctx;
  std::atomic<bool> closed{false};
  std::atomic<bool> shuttingDown{false};
  bool stopping = false;
  bool draining = false;  // on io's thread: the loops stop by themselves
  // A timer per loop for a Shutdown's grace; declared after the loops'
  // contexts, so destroyed before them.
  std::vector<std::unique_ptr<asio::steady_timer>> graceTimers;
  Error stopped;

  void accept(detail::Acceptor& a) {
    detail::Loop& target = *workers[next++ % workers.size()];
    a.socket.async_accept(
        target.io(), [this, &a, &target](const boost::system::error_code& ec, tcp::socket sock) {
          if (!ec) {
            a.backoff = std::chrono::milliseconds(0);
            if (ctx->gauges->conns.fetch_add(1, std::memory_order_relaxed) >= connectionCap())
              shedOne();
            // The connection is set up on its loop's own thread, where its
            // idle list lives.
            asio::post(target.io(), [sock = std::move(sock), c = ctx, &target]() mutable {
              detail::StartConnection(std::move(sock), std::move(c), target);
            });
            return accept(a);
          }
          if (closed) return stop(Error::New(std::string(kClosed)));
          if (transient(ec)) {
            a.backoff = a.backoff.count() == 0
                            ? std::chrono::milliseconds(5)
                            : std::min(a.backoff * 2, std::chrono::milliseconds(1000));
            logx::Printf("http: Accept error: " + detail::Reason(ec) + "; retrying in " +
                         std::to_string(a.backoff.count()) + "ms");
            a.retry.expires_after(a.backoff);
            a.retry.async_wait([this, &a](const boost::system::error_code&) { accept(a); });
            return;
          }
          stop(Error::New("accept tcp " + a.addr + ": " + detail::Reason(ec)));
        });
  }

  // The cap on open connections: the set one, else one below the
  // open-file limit as it stands now (a process may raise it while serving).
  std::size_t connectionCap() const {
    if (ctx->limits.connections != 0) return ctx->limits.connections;
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
      return std::numeric_limits<std::size_t>::max();
    return ConnectionCapFor(rl.rlim_cur);
  }

  // At the cap: the connection idle longest on any loop is closed, so that
  // the one just accepted is served within the descriptors left.
  void shedOne() {
    detail::Loop* oldest = nullptr;
    int64_t since = detail::Loop::kNoneIdle;
    for (auto& w : workers) {
      if (w->OldestSince() < since) {
        since = w->OldestSince();
        oldest = w.get();
      }
    }
    if (oldest) asio::post(oldest->io(), [oldest] { oldest->CloseOldest(); });
  }

  void stop(Error why) {
    if (stopping) return;
    stopping = true;
    stopped = std::move(why);
    io.stop();
    if (!draining)
      for (auto& w : workers) stopWhenParked(w->io());
  }

  // On io's thread: the graceful stop of every loop.
  void drain(std::chrono::milliseconds grace) {
    draining = true;
    for (auto& a : acceptors) {
      boost::system::error_code ignored;
      a->socket.close(ignored);
      a->retry.cancel();
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
      asio::io_context& loop = workers[i]->io();
      asio::steady_timer& timer = *graceTimers[i];
      asio::post(loop, [&loop, &timer, grace] {
        detail::StopServing([&loop, &timer] {
          timer.cancel();
          loop.stop();
        });
        if (loop.stopped()) return;
        timer.expires_after(grace);
        timer.async_wait([&loop, &timer, grace](const boost::system::error_code& ec) {
          if (ec) return;
          if (std::size_t n = detail::CutServing()) {
            logx::Printf("http: stopping: " + std::to_string(n) + " connections still busy after " +
                         std::to_string(grace.count()) + "ms were cut off");
          }
          timer.expires_after(kCutWait);
          timer.async_wait([&loop](const boost::system::error_code& ec) {
            if (!ec) loop.stop();
          });
        });
      });
    }
    stop(Error::New(std::string(kClosed)));
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

std::unique_ptr<Listener> Listener::Listen(std::string_view addr, Error* err) {
  return ListenAll(std::span(&addr, 1), err);
}

std::unique_ptr<Listener> Listener::ListenAll(std::span<const std::string_view> addrs, Error* err,
                                              std::size_t* failed) {
  auto impl = std::make_unique<Impl>();
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (auto a = detail::Acceptor::Open(impl->io, addrs[i], err)) {
      impl->acceptors.push_back(std::move(a));
      continue;
    }
    if (failed != nullptr) *failed = i;
    return nullptr;
  }
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

void Listener::SetLoops(unsigned n) {
  impl_->loops = n;
}
void Listener::SetTls(std::shared_ptr<const TlsConfig> tls) {
  impl_->tls = std::move(tls);
}
void Listener::SetTimeouts(const Timeouts& timeouts) {
  impl_->timeouts = timeouts;
}
void Listener::SetLimits(const Limits& limits) {
  impl_->limits = limits;
}
void Listener::SetStackPool(std::shared_ptr<detail::StackPool> pool) {
  impl_->stacks = std::move(pool);
}

int Listener::Port() const {
  boost::system::error_code ec;
  return impl_->acceptors.front()->socket.local_endpoint(ec).port();
}

Error Listener::Serve(Handler handler) {
  // A client that goes away must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Blocks from 128 KiB up are mapped for themselves and given back to the
  // system when freed. glibc would raise this bound after the first such
  // block is freed and serve later ones from its heaps, where a burst of
  // large requests (a header of up to a megabyte is copied several times
  // on its way through) leaves memory the process never returns.
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
  auto pool =
      impl_->stacks ? impl_->stacks : std::make_shared<detail::StackPool>(kStackSize, kStacksKept);
  impl_->ctx = std::make_shared<const detail::ServeContext>(detail::ServeContext{
      std::move(handler), detail::StackAllocator(pool), std::make_shared<detail::OffloadCount>(),
      impl_->tls, impl_->timeouts, impl_->limits, std::make_shared<detail::Gauges>()});
  if (impl_->closed) return Error::New(std::string(kClosed));
  unsigned n = impl_->loops != 0 ? impl_->loops : std::max(1u, UsableCores());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (unsigned i = 0; i < n; ++i) {
    impl_->workers.push_back(std::make_unique<detail::Loop>(impl_->timeouts.idle));
    guards.push_back(asio::make_work_guard(impl_->workers.back()->io()));
    impl_->graceTimers.push_back(std::make_unique<asio::steady_timer>(impl_->workers.back()->io()));
  }
  for (auto& a : impl_->acceptors) impl_->accept(*a);

  // The request loops hold their lines for a turn (Loop::Run); the
  // accepting loop writes its few (accept errors) at once.
  std::vector<std::thread> threads;
  for (auto& w : impl_->workers) threads.emplace_back([&loop = *w] { loop.Run(); });
  logx::SetBatching(false);
  detail::RunLogging(impl_->io);
  if (!impl_->draining)
    for (auto& w : impl_->workers) stopWhenParked(w->io());
  for (auto& t : threads) t.join();
  // An offloaded call still running resumes its request through a loop;
  // the loops must outlive it, though they no longer run.
  impl_->ctx->offloads->WaitIdle();
  return impl_->stopped;
}

void Listener::Close() {
  impl_->closed = true;
  asio::post(impl_->io, [impl = impl_.get()] {
    for (auto& a : impl->acceptors) {
      boost::system::error_code ignored;
      a->socket.close(ignored);
      a->retry.cancel();
    }
    impl->stop(Error::New(std::string(kClosed)));
  });
}

void Listener::Shutdown(std::chrono::milliseconds grace) {
  if (impl_->shuttingDown.exchange(true)) return;
  impl_->closed = true;
  asio::post(impl_->io, [impl = impl_.get(), grace] { impl->drain(grace); });
}

Error ListenAndServe(std::string_view addr, Handler handler, std::shared_ptr<const TlsConfig> tls) {
  Error err;
  auto listener = Listener::Listen(addr, &err);
  if (!listener) return err;
  listener->SetTls(std::move(tls));
  return listener->Serve(std::move(handler));
}

}  // namespace http
