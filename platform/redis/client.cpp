#include "platform/redis/client.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/cooperate.h"

namespace redis {

const platform::Kind kUnreachable{"redis: unreachable"};
const platform::Kind kNoReply{"redis: no reply"};

namespace {

using Clock = std::chrono::steady_clock;

// At most this many commands go out in one write; the rest wait for the
// next turn, so that the output buffer stays modest.
constexpr size_t kMaxBatch = 256;

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// "connect: not done within 1000 ms"
std::string within(std::string_view what, std::chrono::milliseconds limit) {
  return std::string(what) + (what == "no reply" ? "" : ": not done") + " within " +
         std::to_string(limit.count()) + " ms";
}

struct Item {
  std::vector<std::string> args;
  Client::Done done;
};

// A command sent (or in the output buffer), waiting for its reply.
struct Pending {
  Client::Done done;
  Clock::time_point deadline;
};

// A callback due, run once no lock is held.
struct Ready {
  Client::Done done;
  Reply reply;
  platform::Error err;
};

void runAll(std::vector<Ready>& ready) {
  for (Ready& r : ready) r.done(std::move(r.reply), std::move(r.err));
  ready.clear();
}

}  // namespace

struct Client::Impl {
  explicit Impl(Options o) : opt(std::move(o)), name("redis " + opt.address.Text()) {}

  Options opt;
  const std::string name;  // what messages begin with

  int wake = -1;  // an eventfd that wakes the thread from its wait

  std::mutex mu;
  std::deque<Item> queue;
  bool stopping = false;
  bool sleeping = false;  // the thread waits and must be woken for new commands
  // While the thread is not connected and the last failure is recent:
  // until when, and why (senders fail at once).
  Clock::time_point downUntil{};
  platform::Error downReason;
  std::thread thread;

  // The client's thread alone touches these.
  redisContext* ctx = nullptr;
  std::deque<Pending> inflight;  // sent, in order
  bool wantWrite = false;        // the output buffer holds bytes the socket did not take
  Clock::time_point retryAt{};
  platform::Error lastFailure;

  void run();
  void send(std::vector<Item>& batch, std::vector<Ready>* ready);
  void writeSome();
  void readReplies(std::vector<Ready>* ready);
  void lose(const platform::Error& why, std::vector<Ready>* ready);
  void poke();
  platform::Error fail(std::string_view what, const platform::Kind& kind);
  platform::Error contextFailure(std::string_view op, const platform::Kind& kind, int savedErrno);
  void close();
  platform::Error connect();
  platform::Error waitFd(short events, Clock::time_point deadline, std::string_view op,
                         std::string_view late, const platform::Kind& kind);
  platform::Error flush(Clock::time_point deadline);
  platform::Error read(Clock::time_point deadline, Reply* out);
};

platform::Error Client::Impl::fail(std::string_view what, const platform::Kind& kind) {
  return platform::Error::New(name + ": " + std::string(what), kind);
}

// The context's failure in our words: the system's reason for an I/O error.
platform::Error Client::Impl::contextFailure(std::string_view op, const platform::Kind& kind,
                                             int savedErrno) {
  std::string what(op);
  if (!what.empty()) what += ": ";
  switch (ctx ? ctx->err : 0) {
    case REDIS_ERR_IO:
      what += platform::Error::Reason(savedErrno ? savedErrno : EIO);
      break;
    case REDIS_ERR_EOF:
      what += "connection closed by the server";
      break;
    case REDIS_ERR_PROTOCOL:
      what += std::string("protocol error: ") + ctx->errstr;
      break;
    default:
      what += ctx ? std::string(ctx->errstr) : "out of memory";
      break;
  }
  return fail(what, kind);
}

void Client::Impl::close() {
  if (ctx) redisFree(ctx);
  ctx = nullptr;
}

// Waits until the socket is ready for events; a failure says op and the
// reason, or late when the deadline passed.
platform::Error Client::Impl::waitFd(short events, Clock::time_point deadline, std::string_view op,
                                     std::string_view late, const platform::Kind& kind) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    struct pollfd p = {ctx->fd, events, 0};
    int n = poll(&p, 1, int(left.count()));
    if (n > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(op) + ": " + platform::Error::Reason(errno), kind);
    return fail(late, kind);
  }
}

platform::Error Client::Impl::connect() {
  const Address& a = opt.address;
  errno = 0;
  ctx = a.socket.empty() ? redisConnectNonBlock(a.host.c_str(), a.port)
                         : redisConnectUnixNonBlock(a.socket.c_str());
  if (ctx == nullptr || ctx->err) {
    platform::Error err = contextFailure("connect", kUnreachable, errno);
    close();
    return err;
  }
  const auto deadline = Clock::now() + opt.connectTimeout;
  if (platform::Error err = waitFd(POLLOUT, deadline, "connect",
                                   within("connect", opt.connectTimeout), kUnreachable)) {
    close();
    return err;
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (getsockopt(ctx->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) {
    close();
    return fail("connect: " + platform::Error::Reason(soErr), kUnreachable);
  }
  if (a.db != 0) {
    const std::string db = std::to_string(a.db);
    const char* argv[] = {"SELECT", db.c_str()};
    const size_t lens[] = {6, db.size()};
    Reply r;
    platform::Error err;
    if (redisAppendCommandArgv(ctx, 2, argv, lens) != REDIS_OK) {
      err = contextFailure("select", kUnreachable, errno);
    } else if (!(err = flush(deadline)) && !(err = read(deadline, &r)) && r.IsError()) {
      err = fail("select " + db + ": " + r.str, kUnreachable);
    }
    if (err) {
      close();
      // Nothing of the batch was sent yet.
      return platform::Error::New(err.Text(), kUnreachable);
    }
  }
  return {};
}

platform::Error Client::Impl::flush(Clock::time_point deadline) {
  for (;;) {
    int done = 0;
    errno = 0;
    if (redisBufferWrite(ctx, &done) != REDIS_OK) return contextFailure("write", kNoReply, errno);
    if (done) return {};
    if (platform::Error err =
            waitFd(POLLOUT, deadline, "write", within("write", opt.replyTimeout), kNoReply))
      return err;
  }
}

platform::Error Client::Impl::read(Clock::time_point deadline, Reply* out) {
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(ctx, &raw) != REDIS_OK) return contextFailure("read", kNoReply, 0);
    if (raw != nullptr) {
      *out = convert(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      return {};
    }
    if (platform::Error err =
            waitFd(POLLIN, deadline, "read", within("no reply", opt.replyTimeout), kNoReply))
      return err;
    errno = 0;
    if (redisBufferRead(ctx) != REDIS_OK) return contextFailure("read", kNoReply, errno);
  }
}

void Client::Impl::poke() {
  uint64_t one = 1;
  ssize_t n = ::write(wake, &one, sizeof one);
  (void)n;  // a counter already set wakes the thread as well
}

// The connection is no use: what was sent gets no reply (it may have run),
// and for retryDelay nothing is tried.
void Client::Impl::lose(const platform::Error& why, std::vector<Ready>* ready) {
  for (Pending& p : inflight) ready->push_back({std::move(p.done), {}, why});
  inflight.clear();
  close();
  wantWrite = false;
  lastFailure = why;
  retryAt = Clock::now() + opt.retryDelay;
  std::lock_guard lock(mu);
  downUntil = retryAt;
  downReason = platform::Error::New(why.Text(), kUnreachable);
}

// Writes what the socket takes now, never waiting.
void Client::Impl::writeSome() {
  int done = 0;
  errno = 0;
  if (redisBufferWrite(ctx, &done) != REDIS_OK) {
    wantWrite = false;
    return;  // the read that follows meets the failure
  }
  wantWrite = !done;
}

// Sends a batch of new commands in one write, connecting first when there
// is no connection (and the last failure is not recent).
void Client::Impl::send(std::vector<Item>& batch, std::vector<Ready>* ready) {
  if (batch.empty()) return;
  if (ctx == nullptr) {
    platform::Error err;
    if (Clock::now() < retryAt) {
      err = platform::Error::New(lastFailure.Text(), kUnreachable);
    } else if ((err = connect())) {
      lose(err, ready);
    } else {
      std::lock_guard lock(mu);
      downUntil = {};
    }
    if (err) {
      for (Item& item : batch) ready->push_back({std::move(item.done), {}, err});
      batch.clear();
      return;
    }
  }
  const auto deadline = Clock::now() + opt.replyTimeout;
  for (Item& item : batch) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : item.args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(ctx, int(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      ready->push_back({std::move(item.done), {}, fail("out of memory", kUnreachable)});
      continue;
    }
    inflight.push_back({std::move(item.done), deadline});
  }
  batch.clear();
  writeSome();
}

// Reads what has come, hands each reply to its command's callback, and
// loses the connection when it failed or a reply is overdue.
void Client::Impl::readReplies(std::vector<Ready>* ready) {
  errno = 0;
  if (redisBufferRead(ctx) != REDIS_OK) {
    // Replies already in the buffer still count.
    const int savedErrno = errno;
    for (void* raw = nullptr; redisGetReplyFromReader(ctx, &raw) == REDIS_OK && raw;
         raw = nullptr) {
      if (inflight.empty()) break;
      ready->push_back(
          {std::move(inflight.front().done), convert(static_cast<redisReply*>(raw)), {}});
      freeReplyObject(raw);
      inflight.pop_front();
    }
    return lose(contextFailure("read", kNoReply, savedErrno), ready);
  }
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(ctx, &raw) != REDIS_OK)
      return lose(contextFailure("read", kNoReply, 0), ready);
    if (raw == nullptr) return;
    Reply reply = convert(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    if (inflight.empty()) return lose(fail("a reply to no command", kNoReply), ready);
    ready->push_back({std::move(inflight.front().done), std::move(reply), {}});
    inflight.pop_front();
  }
}

void Client::Impl::run() {
  // hiredis writes with write(2): a server that closed its end must give
  // EPIPE here, not end the process. Blocked for this thread alone, so a
  // signal it raises stays pending and is never delivered.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::vector<Item> batch;
  std::vector<Ready> ready;
  for (;;) {
    // Whatever queued since the last turn goes out in one write; with
    // nothing new, the thread waits for replies, room or the next command.
    bool wait;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      const size_t n = std::min(queue.size(), kMaxBatch);
      batch.assign(std::make_move_iterator(queue.begin()),
                   std::make_move_iterator(queue.begin() + ptrdiff_t(n)));
      queue.erase(queue.begin(), queue.begin() + ptrdiff_t(n));
      wait = batch.empty();
      sleeping = wait;
    }
    send(batch, &ready);
    runAll(ready);

    struct pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
    int timeout = wait ? -1 : 0;
    if (ctx != nullptr) {
      fds[1] = {ctx->fd, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
      if (wait && !inflight.empty()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(inflight.front().deadline - Clock::now());
        timeout = int(std::max<int64_t>(0, left.count()));
      }
    }
    int n = poll(fds, ctx != nullptr ? 2 : 1, timeout);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      ssize_t r = ::read(wake, &count, sizeof count);
      (void)r;
    }
    if (ctx != nullptr) {
      if (fds[1].revents & POLLOUT) writeSome();
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) readReplies(&ready);
      if (ctx != nullptr && !inflight.empty() && Clock::now() >= inflight.front().deadline)
        lose(fail(within("no reply", opt.replyTimeout), kNoReply), &ready);
    }
    runAll(ready);
  }
  // Stopping: nothing waits for ever.
  for (Pending& p : inflight)
    ready.push_back({std::move(p.done), {}, fail("client stopped", kNoReply)});
  inflight.clear();
  close();
  std::deque<Item> left;
  {
    std::lock_guard lock(mu);
    left.swap(queue);
  }
  for (Item& item : left)
    ready.push_back({std::move(item.done), {}, fail("client stopped", kUnreachable)});
  runAll(ready);
}

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Client::~Client() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->poke();
  impl_->thread.join();
  ::close(impl_->wake);
}

const Options& Client::options() const {
  return impl_->opt;
}

void Client::Send(std::vector<std::string> args, Done done) {
  Impl& c = *impl_;
  platform::Error refused;
  {
    std::lock_guard lock(c.mu);
    if (c.stopping) {
      refused = c.fail("client stopped", kUnreachable);
    } else if (c.downUntil != Clock::time_point{} && Clock::now() < c.downUntil) {
      // Not tried: the last failure is recent, and is the reason.
      refused = c.downReason;
    } else {
      c.queue.push_back({std::move(args), std::move(done)});
      if (c.sleeping) {
        c.sleeping = false;
        c.poke();
      }
      return;
    }
  }
  done({}, refused);
}

Reply Client::Call(std::vector<std::string> args, platform::Error* err) {
  Reply reply;
  platform::Await([&](std::function<void()> finished) {
    Send(std::move(args),
         [&reply, err, finished = std::move(finished)](Reply r, platform::Error e) {
           reply = std::move(r);
           *err = std::move(e);
           finished();
         });
  });
  return reply;
}

Script::Script(std::string text) : text_(std::move(text)) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text_.data(), text_.size(), digest, &size, EVP_sha1(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : std::string_view(reinterpret_cast<const char*>(digest), size)) {
    sha_ += kHex[b >> 4];
    sha_ += kHex[b & 15];
  }
}

Reply Script::Run(Client& client, const std::vector<std::string>& keys,
                  const std::vector<std::string>& args, platform::Error* err) const {
  std::vector<std::string> cmd = {"EVALSHA", sha_, std::to_string(keys.size())};
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  Reply r = client.Call(cmd, err);
  if (*err || !r.IsError() || !r.str.starts_with("NOSCRIPT")) return r;
  // Not run: the server does not know the script (new, restarted or flushed).
  cmd[0] = "EVAL";
  cmd[1] = text_;
  return client.Call(std::move(cmd), err);
}

}  // namespace redis
