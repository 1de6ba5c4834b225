#include "platform/path/path.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(PathClean, Table) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"a//", "a"},
      {"/a/./", "/a"},
      {"/a/../", "/"},
      {"/./", "/"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"../a/../..", "../.."},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/../../b", "/b"},
      {"/a/b/c/../../d/", "/a/d"},
      {"..a/b..", "..a/b.."},
      {".../x", ".../x"},
      {"a/.hidden/..", "a"},
      {"/disk/test/../test2/", "/disk/test2"},
  };
  for (const Case& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
}

TEST(PathClean, IsIdempotent) {
  for (const char* p : {"a/../../b/./c//", "/x/y/../../..", "../.././q"}) {
    const std::string once = path::Clean(p);
    EXPECT_EQ(path::Clean(once), once) << p;
  }
}

TEST(PathBase, Table) {
  const Case cases[] = {
      {"", "."},     {"/", "/"},     {"///", "/"},   {"a", "a"},
      {"/a/b", "b"}, {"/a/b/", "b"}, {"a/b//", "b"}, {"/a/b.tar.gz", "b.tar.gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(path::Base(c.in), c.want) << "Base(\"" << c.in << "\")";
}

TEST(PathJoin, Table) {
  struct JoinCase {
    const char* a;
    const char* b;
    const char* want;
  };
  const JoinCase cases[] = {
      {"", "", ""},          {"a", "", "a"},       {"", "b", "b"},       {"/", "a", "/a"},
      {"/x/", "/y", "/x/y"}, {"/x", "../y", "/y"}, {"a", "../..", ".."}, {"/a", "../../b", "/b"},
  };
  for (const JoinCase& c : cases)
    EXPECT_EQ(path::Join(c.a, c.b), c.want) << "Join(\"" << c.a << "\", \"" << c.b << "\")";
}

}  // namespace
