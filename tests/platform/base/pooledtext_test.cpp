#include "platform/base/pooledtext.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using platform::PooledText;

// Each case runs on a thread of its own, so that it starts with no spares.
template <typename Fn>
void onFreshThread(Fn fn) {
  std::thread(fn).join();
}

// How many of n texts taken now come with at least `size` bytes of room.
int roomyOf(int n, std::size_t size) {
  std::vector<std::unique_ptr<PooledText>> texts;
  int roomy = 0;
  for (int i = 0; i < n; i++) {
    texts.push_back(std::make_unique<PooledText>());
    if ((*texts.back())->capacity() >= size) roomy++;
  }
  return roomy;
}

// Gives back n texts grown to size bytes, all at once.
void giveBack(int n, std::size_t size) {
  std::vector<std::unique_ptr<PooledText>> texts;
  for (int i = 0; i < n; i++) {
    texts.push_back(std::make_unique<PooledText>());
    (*texts.back())->assign(size, 'x');
  }
}

TEST(PooledText, AGivenBackTextIsTakenAgainEmptyWithItsRoom) {
  onFreshThread([] {
    {
      PooledText t;
      t->assign(64 * 1024, 'a');  // a long answer's buffer
    }
    PooledText again;
    EXPECT_TRUE(again->empty());
    EXPECT_GE(again->capacity(), 64u * 1024);
  });
}

TEST(PooledText, WhatAThreadKeepsIsBounded) {
  struct Case {
    int given;
    std::size_t size;
    int keptAtMost;
  };
  const Case cases[] = {
      {8, 4 * 1024, 8},    // small texts: as many as the pool holds
      {12, 4 * 1024, 8},   // more than it holds
      {8, 100 * 1024, 5},  // large ones: bounded by their bytes (512 KiB)
      {2, 1 << 20, 0},     // a text that grew past the largest kept
  };
  for (const Case& k : cases) {
    onFreshThread([&] {
      giveBack(k.given, k.size);
      const int kept = roomyOf(k.given, k.size);
      EXPECT_LE(kept, k.keptAtMost) << k.given << " of " << k.size;
      if (k.keptAtMost > 0) {
        EXPECT_GT(kept, 0) << k.given << " of " << k.size;
      }
    });
  }
}

TEST(PooledText, EachThreadHasItsOwn) {
  onFreshThread([] {
    giveBack(1, 32 * 1024);
    int elsewhere = -1;
    onFreshThread([&] { elsewhere = roomyOf(1, 32 * 1024); });
    EXPECT_EQ(elsewhere, 0);
    EXPECT_EQ(roomyOf(1, 32 * 1024), 1);
  });
}

}  // namespace
