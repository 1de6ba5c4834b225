#include "platform/redis/client.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/cooperate.h"

namespace redis {

const platform::Kind kUnreachable{"redis: unreachable"};
const platform::Kind kNoReply{"redis: no reply"};

namespace {

using Clock = std::chrono::steady_clock;

// At most this many commands go out in one write, so that one batch's
// replies stay a modest read.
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

struct Outcome {
  Reply reply;
  platform::Error err;
};

}  // namespace

struct Client::Impl {
  explicit Impl(Options o) : opt(std::move(o)), name("redis " + opt.address.Text()) {}

  Options opt;
  const std::string name;  // what messages begin with

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> queue;
  bool stopping = false;
  std::thread thread;

  // The client's thread alone touches these.
  redisContext* ctx = nullptr;
  Clock::time_point retryAt{};
  platform::Error lastFailure;

  void run();
  void serve(std::vector<Item>& batch);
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

void Client::Impl::serve(std::vector<Item>& batch) {
  std::vector<Outcome> out(batch.size());
  size_t answered = 0;
  platform::Error failure;
  if (ctx == nullptr && Clock::now() < retryAt) {
    // Not tried: the last failure is recent, and is the reason.
    failure = platform::Error::New(lastFailure.Text(), kUnreachable);
  } else {
    if (ctx == nullptr) failure = connect();
    for (size_t i = 0; !failure && i < batch.size(); ++i) {
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (const std::string& a : batch[i].args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      if (redisAppendCommandArgv(ctx, int(argv.size()), argv.data(), lens.data()) != REDIS_OK)
        failure = contextFailure("write", kUnreachable, errno);
    }
    if (!failure) {
      const auto deadline = Clock::now() + opt.replyTimeout;
      failure = flush(deadline);
      while (!failure && answered < batch.size()) {
        failure = read(deadline, &out[answered].reply);
        if (!failure) ++answered;
      }
    }
    if (failure) {
      // Replies may still come for what was sent: the connection is no use.
      close();
      lastFailure = failure;
      retryAt = Clock::now() + opt.retryDelay;
    }
  }
  if (failure) {
    for (size_t i = answered; i < out.size(); ++i) out[i].err = failure;
  }
  for (size_t i = 0; i < batch.size(); ++i)
    batch[i].done(std::move(out[i].reply), std::move(out[i].err));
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
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) break;
      while (!queue.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
    serve(batch);
    batch.clear();
  }
  close();
  std::deque<Item> left;
  {
    std::lock_guard lock(mu);
    left.swap(queue);
  }
  for (Item& item : left) item.done({}, fail("client stopped", kUnreachable));
}

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

Client::~Client() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_one();
  impl_->thread.join();
}

const Options& Client::options() const {
  return impl_->opt;
}

void Client::Send(std::vector<std::string> args, Done done) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->queue.push_back({std::move(args), std::move(done)});
      impl_->cv.notify_one();
      return;
    }
  }
  done({}, impl_->fail("client stopped", kUnreachable));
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
