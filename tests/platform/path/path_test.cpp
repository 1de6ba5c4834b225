/*
 * Checks lexical path functions in two ways: tables of literal inputs with their exact results,
 * and a generated set of small paths on which one function is compared with another. Clean is
 * pinned by its own table and then serves as the reference for AppendClean and FirstElement, so a
 * mistake in Clean can also fail their tests.
 */
#include "platform/path/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(PathClean, Table) {
  // A rooted path cannot climb above its root, so "/a/../../b" gives "/b", while a relative one
  // keeps the surplus: "a/b/../../.." gives "..". Names that merely contain dots, such as "..a" or
  // "...", are ordinary elements.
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

// Every path of up to five elements drawn from a small set that holds
// each case the cleaning treats apart, with and without a leading and a
// trailing slash.
std::vector<std::string> SmallPaths() {
  const char* elements[] = {"a", "bc", ".", "..", ""};
  std::vector<std::string> out = {""};
  std::vector<std::string> level = {""};
  for (int depth = 1; depth <= 5; depth++) {
    std::vector<std::string> next;
    // An empty p takes e alone, so no slash is added in front of the first element. The levels
    // hold 5, 25, 125, 625 and 3125 paths, which with three forms each and the initial empty path
    // makes 11716 entries, duplicates included.
    for (const std::string& p : level)
      for (const char* e : elements) next.push_back(p.empty() ? e : p + "/" + e);
    for (const std::string& p : next) {
      out.push_back(p);
      out.push_back("/" + p);
      out.push_back(p + "/");
    }
    level = std::move(next);
  }
  return out;
}

TEST(PathAppendClean, AppendsWhatCleanReturns) {
  for (const std::string& p : SmallPaths()) {
    // What out holds already must neither be read nor touched.
    for (std::string before : {"", "/srv/web", "x/"}) {
      std::string out = before;
      path::AppendClean(out, p);
      // No separator is put in between: "/srv/web" followed by "a" must give "/srv/weba".
      ASSERT_EQ(out, before + path::Clean(p))
          << "AppendClean(\"" << before << "\", \"" << p << "\")";
    }
  }
}

TEST(PathFirstElement, IsTheFirstElementOfTheRootedCleanPath) {
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {"//", ""},
      {"/test", "test"},
      {"/test/", "test"},
      {"test/a", "test"},
      {"/./a//b", "a"},
      {"/a/../b/c", "b"},
      {"/a/b/../..", ""},
      {"/../../x/y", "x"},
      {"/a/b/../../c", "c"},
      {"..a/b", "..a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(path::FirstElement(c.in), c.want) << "FirstElement(\"" << c.in << "\")";
  for (const std::string& p : SmallPaths()) {
    // Rooting the path first makes leading ".." elements vanish: "../a" becomes "/../a", which
    // cleans to "/a". For a bare "/" the rest is empty, and so is the expected element.
    const std::string cleaned = path::Clean(p.starts_with('/') ? p : "/" + p);
    const std::string_view rest = std::string_view(cleaned).substr(1);
    ASSERT_EQ(path::FirstElement(p), rest.substr(0, rest.find('/')))
        << "FirstElement(\"" << p << "\")";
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
  // Two empty parts give "", not the "." that Clean makes of an empty path.
  const JoinCase cases[] = {
      {"", "", ""},          {"a", "", "a"},       {"", "b", "b"},       {"/", "a", "/a"},
      {"/x/", "/y", "/x/y"}, {"/x", "../y", "/y"}, {"a", "../..", ".."}, {"/a", "../../b", "/b"},
  };
  for (const JoinCase& c : cases)
    EXPECT_EQ(path::Join(c.a, c.b), c.want) << "Join(\"" << c.a << "\", \"" << c.b << "\")";
}

}  // namespace
