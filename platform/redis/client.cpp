#include "platform/redis/client.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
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

namespace {

// What a client and its connections on the event loops share: where the
// server is, and whether it failed lately (then every connection refuses
// at once, and none tries before the delay is over).
struct Shared {
  explicit Shared(Options o)
      : opt(std::move(o)), name("redis " + opt.address.Text()), id(nextId.fetch_add(1) + 1) {}

  const Options opt;
  const std::string name;  // what messages begin with
  const uint64_t id;       // tells the clients apart in a loop's connections

  std::mutex mu;
  Clock::time_point downUntil{};
  platform::Error downReason;

  platform::Error fail(std::string_view what, const platform::Kind& kind) const {
    return platform::Error::New(name + ": " + std::string(what), kind);
  }
  // The reason to refuse at once, or none.
  platform::Error refusal() {
    std::lock_guard lock(mu);
    if (downUntil != Clock::time_point{} && Clock::now() < downUntil) return downReason;
    return {};
  }
  void down(const platform::Error& why) {
    std::lock_guard lock(mu);
    downUntil = Clock::now() + opt.retryDelay;
    downReason = platform::Error::New(why.Text(), kUnreachable);
  }
  void up() {
    std::lock_guard lock(mu);
    downUntil = {};
  }

  static inline std::atomic<uint64_t> nextId{0};
};

// The context's failure in our words: the system's reason for an I/O error.
std::string contextText(const redisContext* ctx, std::string_view op, int savedErrno) {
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
  return what;
}

bool appendCommand(redisContext* ctx, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return redisAppendCommandArgv(ctx, int(argv.size()), argv.data(), lens.data()) == REDIS_OK;
}

// Whether hiredis connects to the address without asking a resolver (which
// may block): a Unix socket or a numeric address.
bool connectsWithoutLookup(const Address& a) {
  if (!a.socket.empty()) return true;
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, a.host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, a.host.c_str(), buf) == 1;
}

namespace asio = boost::asio;

// A connection of one client on one event loop, shared by every caller on
// that loop: commands given during a turn of the loop are written together
// at its end, and replies are read and handed out by the loop itself when
// its reactor finds them, so a call costs no thread but the loop's.
class LoopConn : public std::enable_shared_from_this<LoopConn> {
 public:
  LoopConn(asio::io_context& io, std::shared_ptr<Shared> shared)
      : io_(io), s_(std::move(shared)), timer_(io) {}
  ~LoopConn() { close(); }

  void Send(std::vector<std::string> args, Client::Done done);
  // Ends the connection; every command waiting fails with why.
  void Stop(const platform::Error& why);

 private:
  enum class State { Down, Connecting, Selecting, Ready };

  void connect();
  void connected();
  void ready();
  void flush();
  void write();
  void waitRead();
  void readReplies();
  void arm(Clock::time_point at);
  void expired();
  void lose(const platform::Error& why);
  void close();
  platform::Error contextFailure(std::string_view op, const platform::Kind& kind, int savedErrno) {
    return s_->fail(contextText(ctx_, op, savedErrno), kind);
  }

  asio::io_context& io_;
  const std::shared_ptr<Shared> s_;
  redisContext* ctx_ = nullptr;
  std::optional<asio::posix::stream_descriptor> fd_;
  asio::steady_timer timer_;
  State state_ = State::Down;
  uint64_t generation_ = 0;  // a connection's handlers do nothing once it is gone
  uint64_t timerSeq_ = 0;    // only the last arming of the timer counts
  bool timerArmed_ = false;
  bool flushPosted_ = false;
  bool reading_ = false;
  bool writing_ = false;
  Clock::time_point connectDeadline_{};
  std::vector<Item> queued_;      // not written yet
  std::deque<Pending> inflight_;  // written, in order
  std::vector<Ready> ready_;      // callbacks due, run once the state is consistent
};

void LoopConn::Send(std::vector<std::string> args, Client::Done done) {
  if (state_ == State::Down) {
    if (platform::Error refused = s_->refusal()) return done({}, refused);
    queued_.push_back({std::move(args), std::move(done)});
    return connect();
  }
  queued_.push_back({std::move(args), std::move(done)});
  if (state_ == State::Ready && !flushPosted_) {
    // Behind what the loop has ready now: the turn's other commands join.
    flushPosted_ = true;
    asio::post(io_, [self = shared_from_this(), g = generation_] {
      self->flushPosted_ = false;
      if (g == self->generation_) self->flush();
    });
  }
}

void LoopConn::connect() {
  const Address& a = s_->opt.address;
  errno = 0;
  ctx_ = a.socket.empty() ? redisConnectNonBlock(a.host.c_str(), a.port)
                          : redisConnectUnixNonBlock(a.socket.c_str());
  if (ctx_ == nullptr || ctx_->err) return lose(contextFailure("connect", kUnreachable, errno));
  ++generation_;
  fd_.emplace(io_, ctx_->fd);
  state_ = State::Connecting;
  connectDeadline_ = Clock::now() + s_->opt.connectTimeout;
  arm(connectDeadline_);
  fd_->async_wait(asio::posix::stream_descriptor::wait_write,
                  [self = shared_from_this(), g = generation_](const boost::system::error_code&) {
                    // A failure shows in the socket's error.
                    if (g == self->generation_) self->connected();
                  });
}

void LoopConn::connected() {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (getsockopt(ctx_->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) return lose(s_->fail("connect: " + platform::Error::Reason(soErr), kUnreachable));
  const int db = s_->opt.address.db;
  if (db == 0) return ready();
  // Nothing else goes out before the database is selected: a command must
  // never run against another one.
  if (!appendCommand(ctx_, {"SELECT", std::to_string(db)}))
    return lose(contextFailure("select", kUnreachable, errno));
  state_ = State::Selecting;
  write();
  waitRead();
}

void LoopConn::ready() {
  state_ = State::Ready;
  s_->up();
  timerArmed_ = false;
  ++timerSeq_;
  timer_.cancel();
  waitRead();
  flush();
}

void LoopConn::flush() {
  if (state_ != State::Ready || queued_.empty()) return;
  const auto deadline = Clock::now() + s_->opt.replyTimeout;
  for (Item& item : queued_) {
    if (!appendCommand(ctx_, item.args)) {
      ready_.push_back({std::move(item.done), {}, s_->fail("out of memory", kUnreachable)});
      continue;
    }
    inflight_.push_back({std::move(item.done), deadline});
  }
  queued_.clear();
  if (!timerArmed_ && !inflight_.empty()) arm(inflight_.front().deadline);
  write();
  std::vector<Ready> due;
  due.swap(ready_);
  runAll(due);
}

// Writes what the socket takes now; the rest when it has room.
void LoopConn::write() {
  int done = 0;
  errno = 0;
  if (redisBufferWrite(ctx_, &done) != REDIS_OK)
    return lose(contextFailure("write", state_ == State::Ready ? kNoReply : kUnreachable, errno));
  if (done || writing_) return;
  writing_ = true;
  fd_->async_wait(
      asio::posix::stream_descriptor::wait_write,
      [self = shared_from_this(), g = generation_](const boost::system::error_code& ec) {
        if (g != self->generation_) return;
        self->writing_ = false;
        if (!ec) self->write();
      });
}

void LoopConn::waitRead() {
  if (reading_) return;
  reading_ = true;
  fd_->async_wait(asio::posix::stream_descriptor::wait_read,
                  [self = shared_from_this(), g = generation_](const boost::system::error_code&) {
                    if (g != self->generation_) return;
                    self->reading_ = false;
                    // A failure shows in the read.
                    self->readReplies();
                    if (g == self->generation_) self->waitRead();
                  });
}

// Hands out what has come; a failure or an unexpected reply loses the
// connection (after the replies already read).
void LoopConn::readReplies() {
  errno = 0;
  const bool readOk = redisBufferRead(ctx_) == REDIS_OK;
  const int savedErrno = errno;
  platform::Error failure;
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) {
      failure = contextFailure("read", kNoReply, 0);
      break;
    }
    if (raw == nullptr) break;
    Reply reply = convert(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    if (state_ == State::Selecting) {
      if (reply.IsError()) {
        failure = s_->fail("select " + std::to_string(s_->opt.address.db) + ": " + reply.str,
                           kUnreachable);
        break;
      }
      ready();
      continue;
    }
    if (inflight_.empty()) {
      failure = s_->fail("a reply to no command", kNoReply);
      break;
    }
    ready_.push_back({std::move(inflight_.front().done), std::move(reply), {}});
    inflight_.pop_front();
  }
  if (!failure && !readOk) {
    failure =
        contextFailure("read", state_ == State::Selecting ? kUnreachable : kNoReply, savedErrno);
  }
  if (failure) return lose(failure);
  // The timer stays armed: it fires at most once a reply limit, and when
  // nothing is waiting then it does nothing.
  std::vector<Ready> due;
  due.swap(ready_);
  runAll(due);
}

void LoopConn::arm(Clock::time_point at) {
  timerArmed_ = true;
  timer_.expires_at(at);
  timer_.async_wait(
      [self = shared_from_this(), seq = ++timerSeq_](const boost::system::error_code& ec) {
        if (seq == self->timerSeq_ && !ec) self->expired();
      });
}

void LoopConn::expired() {
  timerArmed_ = false;
  const auto now = Clock::now();
  if (state_ == State::Connecting || state_ == State::Selecting) {
    if (now < connectDeadline_) return arm(connectDeadline_);
    return lose(s_->fail(within("connect", s_->opt.connectTimeout), kUnreachable));
  }
  if (state_ != State::Ready || inflight_.empty()) return;
  // The earliest deadline is the first command's: later ones were written
  // no sooner.
  if (now < inflight_.front().deadline) return arm(inflight_.front().deadline);
  lose(s_->fail(within("no reply", s_->opt.replyTimeout), kNoReply));
}

// The connection is no use: what was written gets no reply (it may have
// run), what was not fails as not sent, and for the retry delay no
// connection of the client tries.
void LoopConn::lose(const platform::Error& why) {
  const platform::Error notSent = platform::Error::New(why.Text(), kUnreachable);
  for (Pending& p : inflight_) ready_.push_back({std::move(p.done), {}, why});
  inflight_.clear();
  for (Item& item : queued_) ready_.push_back({std::move(item.done), {}, notSent});
  queued_.clear();
  close();
  s_->down(why);
  std::vector<Ready> due;
  due.swap(ready_);
  runAll(due);
}

void LoopConn::close() {
  ++generation_;
  ++timerSeq_;
  timerArmed_ = false;
  reading_ = writing_ = false;
  timer_.cancel();
  if (fd_) {
    // hiredis closes the descriptor.
    fd_->release();
    fd_.reset();
  }
  if (ctx_) redisFree(ctx_);
  ctx_ = nullptr;
  state_ = State::Down;
}

void LoopConn::Stop(const platform::Error& why) {
  for (Pending& p : inflight_) ready_.push_back({std::move(p.done), {}, why});
  inflight_.clear();
  for (Item& item : queued_)
    ready_.push_back({std::move(item.done), {}, platform::Error::New(why.Text(), kUnreachable)});
  queued_.clear();
  close();
  std::vector<Ready> due;
  due.swap(ready_);
  runAll(due);
}

class LoopConns;
thread_local asio::io_context* cachedLoop = nullptr;
thread_local LoopConns* cachedConns = nullptr;

// The connections of every client on one event loop; they close with it.
class LoopConns : public asio::execution_context::service {
 public:
  using key_type = LoopConns;
  static inline asio::execution_context::id id;

  explicit LoopConns(asio::execution_context& ctx)
      : service(ctx), io_(static_cast<asio::io_context&>(ctx)) {
    // Once the loop no longer runs nothing would ever answer a caller.
    platform::AtLoopEnd([this] {
      stopAll();
      cachedLoop = nullptr;
      cachedConns = nullptr;
    });
  }

  LoopConn& Of(const std::shared_ptr<Shared>& s) {
    std::shared_ptr<LoopConn>& c = conns_[s->id];
    if (!c) c = std::make_shared<LoopConn>(io_, s);
    return *c;
  }

 private:
  void shutdown() override { stopAll(); }
  void stopAll() {
    auto conns = std::move(conns_);
    conns_.clear();
    for (auto& [id, c] : conns)
      c->Stop(platform::Error::New("redis: event loop stopped", kNoReply));
  }

  asio::io_context& io_;
  std::unordered_map<uint64_t, std::shared_ptr<LoopConn>> conns_;
};

}  // namespace

struct Client::Impl {
  explicit Impl(Options o)
      : shared(std::make_shared<Shared>(o)),
        opt(std::move(o)),
        name(shared->name),
        onLoops(connectsWithoutLookup(opt.address)) {}

  const std::shared_ptr<Shared> shared;
  Options opt;
  const std::string name;  // what messages begin with
  const bool onLoops;      // callers on an event loop use that loop's connection

  int wake = -1;  // an eventfd that wakes the thread from its wait

  std::mutex mu;
  std::deque<Item> queue;
  bool stopping = false;
  bool sleeping = false;  // the thread waits and must be woken for new commands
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
  void enqueue(std::vector<std::string> args, Done done);
};

platform::Error Client::Impl::fail(std::string_view what, const platform::Kind& kind) {
  return platform::Error::New(name + ": " + std::string(what), kind);
}

// The context's failure in our words: the system's reason for an I/O error.
platform::Error Client::Impl::contextFailure(std::string_view op, const platform::Kind& kind,
                                             int savedErrno) {
  return fail(contextText(ctx, op, savedErrno), kind);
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
  shared->down(why);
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
      shared->up();
    }
    if (err) {
      for (Item& item : batch) ready->push_back({std::move(item.done), {}, err});
      batch.clear();
      return;
    }
  }
  const auto deadline = Clock::now() + opt.replyTimeout;
  for (Item& item : batch) {
    if (!appendCommand(ctx, item.args)) {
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

void Client::Impl::enqueue(std::vector<std::string> args, Done done) {
  platform::Error refused;
  {
    std::lock_guard lock(mu);
    if (stopping) {
      refused = fail("client stopped", kUnreachable);
    } else if ((refused = shared->refusal())) {
      // Not tried: the last failure is recent, and is the reason.
    } else {
      queue.push_back({std::move(args), std::move(done)});
      if (sleeping) {
        sleeping = false;
        poke();
      }
      return;
    }
  }
  done({}, refused);
}

namespace {

// This thread's loop and its connections, found once per loop.
LoopConns* loopConns() {
  asio::io_context* now = platform::CurrentLoop();
  if (now == nullptr) return nullptr;
  if (now != cachedLoop) {
    cachedLoop = now;
    cachedConns = &asio::use_service<LoopConns>(*now);
  }
  return cachedConns;
}

}  // namespace

void Client::Send(std::vector<std::string> args, Done done) {
  if (impl_->onLoops) {
    if (LoopConns* conns = loopConns())
      return conns->Of(impl_->shared).Send(std::move(args), std::move(done));
  }
  impl_->enqueue(std::move(args), std::move(done));
}

Reply Client::Call(std::vector<std::string> args, platform::Error* err) {
  Reply reply;
  // Outside a request the caller's thread waits, so the reply must come
  // through the client's thread even on a loop's thread.
  const bool suspends = platform::CurrentScheduler() != nullptr;
  platform::Await([&](std::function<void()> finished) {
    Done done = [&reply, err, finished = std::move(finished)](Reply r, platform::Error e) {
      reply = std::move(r);
      *err = std::move(e);
      finished();
    };
    if (suspends) {
      Send(std::move(args), std::move(done));
    } else {
      impl_->enqueue(std::move(args), std::move(done));
    }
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
