/*
 * Checks what Pace, Offload and Await do with and without a current scheduler. A fake scheduler
 * notes the time of each Yield and counts the offloads, so that turns can be measured against
 * kPaceInterval. Which scheduler is current is state that outlasts a test body: a test that
 * installs one takes it out again before it ends, and the first two tests assert that none is set.
 */
#include "platform/base/cooperate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class FakeScheduler : public platform::Scheduler {
 public:
  void Yield() override { yields.push_back(Clock::now()); }
  // Runs fn before returning, so a test can read its effects at once; the count proves that the
  // call came through here and not past the scheduler.
  void Offload(const std::function<void()>& fn) override {
    ++offloads;
    fn();
  }
  std::vector<Clock::time_point> yields;
  int offloads = 0;
};

// Installs a scheduler for a scope, as the transport does for a request.
struct Installed {
  explicit Installed(platform::Scheduler* s) : prev(platform::SetCurrentScheduler(s)) {}
  // Puts back the previous scheduler, not null, so that scopes can nest. Declare the scheduler
  // before this object: it is then destroyed after it and never left installed while gone.
  ~Installed() { platform::SetCurrentScheduler(prev); }
  platform::Scheduler* prev;
};

TEST(Cooperate, WithoutASchedulerPaceDoesNothingAndOffloadRunsInPlace) {
  ASSERT_EQ(platform::CurrentScheduler(), nullptr);
  platform::Pace();
  EXPECT_EQ(platform::CurrentScheduler(), nullptr);

  const auto self = std::this_thread::get_id();
  std::thread::id ran;
  int calls = 0;
  platform::Offload([&] {
    ran = std::this_thread::get_id();
    ++calls;
  });
  EXPECT_EQ(calls, 1) << "called once, before Offload returned";
  EXPECT_EQ(ran, self);
  // With no scheduler an exception leaves Offload as it would leave a plain call.
  EXPECT_THROW(platform::Offload([] { throw std::runtime_error("inline"); }), std::runtime_error);
}

TEST(Cooperate, WithoutASchedulerAwaitBlocksUntilDone) {
  ASSERT_EQ(platform::CurrentScheduler(), nullptr);
  // Done on another thread, after start returned.
  std::thread finisher;
  std::atomic<bool> finished{false};
  platform::Await([&](std::function<void()> done) {
    // done is moved into the thread because start's parameter ends when start returns, which is
    // before the call.
    finisher = std::thread([&finished, done = std::move(done)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Set before done is called: an Await that returns because of done must find it true, and
      // one that does not wait most likely finds it false during the sleep.
      finished = true;
      done();
    });
  });
  EXPECT_TRUE(finished) << "Await returned before done was called";
  finisher.join();
  // Done before start returned.
  int calls = 0;
  platform::Await([&](std::function<void()> done) {
    ++calls;
    done();
  });
  EXPECT_EQ(calls, 1);
}

TEST(Cooperate, SetCurrentSchedulerGivesBackTheOneItReplaces) {
  FakeScheduler a, b;
  EXPECT_EQ(platform::SetCurrentScheduler(&a), nullptr);
  EXPECT_EQ(platform::CurrentScheduler(), &a);
  EXPECT_EQ(platform::SetCurrentScheduler(&b), &a);
  EXPECT_EQ(platform::SetCurrentScheduler(nullptr), &b);
  EXPECT_EQ(platform::CurrentScheduler(), nullptr);
}

TEST(Cooperate, OffloadGoesThroughTheCurrentScheduler) {
  FakeScheduler s;
  Installed running(&s);
  int calls = 0;
  platform::Offload([&] { ++calls; });
  EXPECT_EQ(s.offloads, 1);
  EXPECT_EQ(calls, 1);
  // Await too, through the base's blocking wait unless it is overridden.
  platform::Await([&](std::function<void()> done) {
    ++calls;
    done();
  });
  EXPECT_EQ(calls, 2);
}

TEST(Cooperate, PaceYieldsAtMostOncePerInterval) {
  FakeScheduler s;
  // Read before the interval starts, which installing the scheduler does.
  const auto start = Clock::now();
  Installed running(&s);
  // Turns a Pace that never yields into a failed assertion instead of an endless loop.
  const auto giveUp = start + std::chrono::seconds(5);
  while (s.yields.size() < 5 && Clock::now() < giveUp) platform::Pace();
  ASSERT_EQ(s.yields.size(), 5u) << "busy work never gave a turn";
  EXPECT_GE(s.yields[0] - start, platform::kPaceInterval)
      << "a turn before the first interval passed";
  for (std::size_t i = 1; i < s.yields.size(); ++i)
    EXPECT_GE(s.yields[i] - s.yields[i - 1], platform::kPaceInterval) << i;
}

TEST(Cooperate, InstallingASchedulerStartsTheIntervalAfresh) {
  FakeScheduler s;
  Installed running(&s);
  std::this_thread::sleep_for(2 * platform::kPaceInterval);
  platform::Pace();
  // One turn although two intervals have passed: missed turns are not made up.
  ASSERT_EQ(s.yields.size(), 1u) << "no turn after a whole interval of work";
  // As on every resumption of a request: the new interval starts now.
  const auto before = Clock::now();
  platform::SetCurrentScheduler(&s);
  platform::Pace();
  // If the thread was held up for an interval or more since before was read, a second turn would
  // be right, so the count is checked only when less time has passed.
  if (Clock::now() - before < platform::kPaceInterval) {
    EXPECT_EQ(s.yields.size(), 1u) << "a turn right after resuming";
  }
}

}  // namespace
