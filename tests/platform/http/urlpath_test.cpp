// Percent-decoding of request paths: escapes anywhere in the text, runs
// without any, and every malformed escape refused.
#include "platform/http/urlpath.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"/disk/test/small.bin", "/disk/test/small.bin"},
      {"%41", "A"},
      {"/a%20b/c%2Fd", "/a b/c/d"},
      {"%41%42%43", "ABC"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"x%00y", std::string("x\0y", 3)},
      {"%", std::nullopt},
      {"a%", std::nullopt},
      {"a%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g/", std::nullopt},
      {"ok%41then%", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http::PercentDecode(c.in), c.want) << c.in;
}

}  // namespace
