// OnSignal and ExitBySignal, each in a child process of its own: a test
// binary's other threads do not block the signals, and a child starts with
// only the thread that forked it, as a process at start-up does.
#include "platform/base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs body in a child and returns its wait status.
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

// Waits until flag reaches want, for a few seconds at most.
bool reaches(const std::atomic<int>& flag, int want) {
  for (int i = 0; i < 500 && flag.load() < want; ++i) std::this_thread::sleep_for(10ms);
  return flag.load() >= want;
}

TEST(OnSignal, CallsTheCallbackOnItsThreadEachTimeTheSignalComes) {
  int st = inChild([] {
    static std::atomic<int> usr1{0}, usr2{0};
    static std::thread::id where;
    platform::OnSignal(SIGUSR1, [] {
      where = std::this_thread::get_id();
      ++usr1;
    });
    kill(getpid(), SIGUSR1);
    if (!reaches(usr1, 1)) return 1;
    // Registered once the watcher runs: caught as well.
    platform::OnSignal(SIGUSR2, [] { ++usr2; });
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGUSR2);
    if (!reaches(usr1, 2) || !reaches(usr2, 1)) return 2;
    if (where == std::this_thread::get_id()) return 3;
    // A callback given again replaces the first.
    static std::atomic<int> replaced{0};
    platform::OnSignal(SIGUSR1, [] { ++replaced; });
    kill(getpid(), SIGUSR1);
    if (!reaches(replaced, 1) || usr1.load() != 2) return 4;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(ExitBySignal, EndsTheProcessAsKilledByThatSignal) {
  int st = inChild([] {
    platform::OnSignal(SIGTERM, [] { platform::ExitBySignal(SIGTERM); });
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(5s);
    return 1;  // not ended
  });
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

}  // namespace
