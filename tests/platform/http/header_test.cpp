// Header fields: lookup without regard to case, order, replacement and
// removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/http.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const http::Header& h) {
  Fields out;
  for (const auto& [name, value] : h.Fields()) out.emplace_back(name, value);
  return out;
}

TEST(Header, FindsFieldsWithoutRegardToCaseInOrder) {
  http::Header h;
  h.Add("Connection", "keep-alive");
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Add("Empty", "");
  EXPECT_EQ(h.Get("connection"), "keep-alive");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(h.Has("empty"));
  EXPECT_EQ(h.Get("Empty"), "");
  EXPECT_FALSE(h.Has("x-"));
  EXPECT_EQ(h.Get("missing"), "");
}

// Forty fields, then every third removed and some replaced: the rest keep
// their values and order, and replacing one field over and over leaves
// every other intact.
TEST(Header, ManyFieldsSurviveRemovalAndReplacement) {
  http::Header h;
  Fields want;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "F" + std::to_string(i);
    const std::string value(size_t(i) * 7, char('a' + i % 26));
    h.Add(name, value);
    want.emplace_back(name, value);
  }
  EXPECT_EQ(fieldsOf(h), want);
  for (int i = 0; i < 40; i += 3) h.Del("f" + std::to_string(i));
  std::erase_if(want, [](const auto& f) { return std::stoi(f.first.substr(1)) % 3 == 0; });
  EXPECT_EQ(fieldsOf(h), want);

  for (int round = 0; round < 500; ++round) h.Set("F1", std::string(100, char('0' + round % 10)));
  std::erase_if(want, [](const auto& f) { return f.first == "F1"; });
  want.emplace_back("F1", std::string(100, '9'));
  EXPECT_EQ(fieldsOf(h), want);

  h.Clear();
  EXPECT_TRUE(fieldsOf(h).empty());
  EXPECT_FALSE(h.Has("F2"));
  h.Add("A", "b");
  EXPECT_EQ(fieldsOf(h), (Fields{{"A", "b"}}));
}

// A value taken from the header itself, while the header grows.
TEST(Header, AddsAValueOfItsOwn) {
  http::Header h;
  h.Add("Source", std::string(200, 's'));
  for (int i = 0; i < 20; ++i) h.Add("Copy" + std::to_string(i), h.Get("Source"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(h.Get("copy" + std::to_string(i)), std::string(200, 's'));
}

// A value seen before the header grew is still there after, copies own
// their fields, and a header moved from is empty and usable again.
TEST(Header, ViewsOutliveGrowthAndCopiesStandAlone) {
  http::Header h;
  h.Add("Early", std::string(300, 'e'));
  const std::string_view early = h.Get("Early");
  for (int i = 0; i < 200; ++i) h.Add("F" + std::to_string(i), std::string(size_t(i), 'v'));
  EXPECT_EQ(early, std::string(300, 'e'));
  EXPECT_EQ(h.Count("early"), 1u);
  EXPECT_EQ(h.Get("f199"), std::string(199, 'v'));

  http::Header copy = h;
  h.Set("Early", "changed");
  EXPECT_EQ(copy.Get("Early"), std::string(300, 'e'));
  EXPECT_EQ(fieldsOf(copy).size(), 201u);

  http::Header moved = std::move(copy);
  EXPECT_EQ(moved.Get("F10"), std::string(10, 'v'));
  EXPECT_TRUE(fieldsOf(copy).empty());
  copy.Add("Again", "yes");
  EXPECT_EQ(fieldsOf(copy), (Fields{{"Again", "yes"}}));

  moved = h;
  EXPECT_EQ(moved.Get("early"), "changed");
  EXPECT_EQ(moved.Count("F1"), 1u);
}

}  // namespace
