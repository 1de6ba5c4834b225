// Published<T>: what readers see across stores, and that a value a reader
// holds outlives later stores.
#include "platform/base/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Published, ReadersSeeTheLastStoreAndKeepWhatTheyHold) {
  platform::Published<std::string> p;
  EXPECT_EQ(p.Load(), nullptr);
  p.Store(std::make_unique<const std::string>("one"));
  const std::string* first = p.Load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "one");
  p.Store(std::make_unique<const std::string>("two"));
  EXPECT_EQ(*p.Load(), "two");
  EXPECT_EQ(*first, "one");  // still valid
  p.Store(nullptr);
  EXPECT_EQ(p.Load(), nullptr);

  // Two of them on one thread do not take each other's values.
  platform::Published<std::string> q;
  q.Store(std::make_unique<const std::string>("q"));
  p.Store(std::make_unique<const std::string>("p"));
  EXPECT_EQ(*q.Load(), "q");
  EXPECT_EQ(*p.Load(), "p");
  EXPECT_EQ(*q.Load(), "q");
}

TEST(Published, ThreadsSeeEveryStoreEventually) {
  platform::Published<int> p;
  p.Store(std::make_unique<const int>(0));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> sawLast{0};
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      int last = -1;
      while (!stop.load()) {
        int v = *p.Load();
        EXPECT_GE(v, last);  // never an older value after a newer one
        last = v;
        if (v == 1000) {
          sawLast++;
          return;
        }
      }
    });
  }
  for (int i = 1; i <= 1000; i++) p.Store(std::make_unique<const int>(i));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sawLast.load() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(sawLast.load(), 4);
}

}  // namespace
