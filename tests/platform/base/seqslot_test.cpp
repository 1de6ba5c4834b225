#include "platform/base/seqslot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Slot = platform::SeqSlot<8>;

TEST(SeqSlot, ReadsWhatWasWrittenLast) {
  static constinit Slot slot;  // zeroed as a table of them is
  Slot::Words w;
  ASSERT_TRUE(slot.Read(w));
  EXPECT_EQ(w, Slot::Words{});
  slot.Write({1, 2, 3, 4, 5, 6, 7, 8});
  slot.Write({8, 7, 6, 5, 4, 3, 2, 1});
  ASSERT_TRUE(slot.Read(w));
  EXPECT_EQ(w, (Slot::Words{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(SeqSlot, AReadDuringWritesIsWholeOrRefused) {
  // The writer always writes eight equal words; a read that mixed two
  // writes would see unequal ones.
  Slot slot;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, whole{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      Slot::Words w;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!slot.Read(w)) continue;
        whole.fetch_add(1, std::memory_order_relaxed);
        for (uint64_t x : w)
          if (x != w[0]) torn.fetch_add(1, std::memory_order_relaxed);
      }
    });
  // Writes go on until the readers have had their turns: on a loaded
  // machine they may not run at all during the first ones.
  uint64_t k = 0;
  while (k < 200000 || whole.load(std::memory_order_relaxed) < 1000) {
    Slot::Words w;
    w.fill(++k);
    slot.Write(w);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  Slot::Words last;
  ASSERT_TRUE(slot.Read(last));
  EXPECT_EQ(last[0], k);
}

TEST(SeqSlot, TwoWritersNeverMixTheirWords) {
  Slot slot;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::thread reader([&] {
    Slot::Words w;
    while (!stop.load(std::memory_order_relaxed))
      if (slot.Read(w))
        for (uint64_t x : w)
          if (x != w[0]) torn.fetch_add(1, std::memory_order_relaxed);
  });
  auto writer = [&](uint64_t base) {
    for (uint64_t k = 0; k < 100000; ++k) {
      Slot::Words w;
      w.fill(base + k);
      slot.Write(w);
    }
  };
  std::thread a(writer, 1), b(writer, uint64_t(1) << 40);
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  Slot::Words last;
  ASSERT_TRUE(slot.Read(last));
  for (uint64_t x : last) EXPECT_EQ(x, last[0]);
}

}  // namespace
