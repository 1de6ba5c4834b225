#include "platform/base/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

namespace {

// The watcher: a signalfd for the caught signals, and an eventfd that
// wakes it when the set changes (a signal already pending is then seen).
class Watcher {
 public:
  static Watcher& Get() {
    // Never destroyed: the thread may run until the process ends.
    static Watcher* w = new Watcher;
    return *w;
  }

  void Add(int signo, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    callbacks_[signo] = std::make_shared<std::function<void()>>(std::move(fn));
    sigaddset(&set_, signo);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    ::signalfd(sigfd_, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  Watcher() {
    sigemptyset(&set_);
    sigfd_ = ::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  void run() {
    // Never the thread a signal is delivered to: it only reads them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      pollfd p[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
      signalfd_siginfo info;
      while (::read(sigfd_, &info, sizeof info) == ssize_t(sizeof info)) {
        std::shared_ptr<std::function<void()>> fn;
        {
          std::lock_guard lock(mu_);
          auto it = callbacks_.find(int(info.ssi_signo));
          if (it != callbacks_.end()) fn = it->second;
        }
        if (fn) (*fn)();
      }
    }
  }

  std::mutex mu_;
  sigset_t set_;
  int sigfd_ = -1, wake_ = -1;
  bool started_ = false;
  std::map<int, std::shared_ptr<std::function<void()>>> callbacks_;
};

}  // namespace

void OnSignal(int signo, std::function<void()> fn) {
  Watcher::Get().Add(signo, std::move(fn));
}

void ExitBySignal(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  // Raised on this thread, which must not block it.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
  std::_Exit(128 + signo);  // a signal whose default is to be ignored
}

}  // namespace platform
