// Field names in canonical capitalisation, as every answer writes them: the
// same name many times over, names that differ only in case, and names the
// thread has to forget for others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/server/conn_text.h"

namespace {

// What CopyCanonicalToken gives for name: the canonical text, or "!" when
// the name is no token.
std::string canonical(std::string_view name) {
  std::string out(name.size(), '?');
  return http::detail::CopyCanonicalToken(out.data(), name) ? out : "!";
}

TEST(CanonicalName, SameAnswerEveryTimeWhateverCameBefore) {
  struct Case {
    std::string_view in, want;
  };
  const std::vector<Case> cases = {
      {"content-type", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"ETag", "Etag"},
      {"DAV", "Dav"},
      {"x--a-", "X--A-"},
      {"-x", "-X"},
      {"a", "A"},
      {"www-authenticate", "Www-Authenticate"},
      {"bad name", "!"},
      {"bad:name", "!"},
      {"tab\there", "!"},
      {"", "!"},
      {"an-exactly-thirty-byte-name-xy", "An-Exactly-Thirty-Byte-Name-Xy"},
      {"a-name-of-thirty-one-bytes-abcd", "A-Name-Of-Thirty-One-Bytes-Abcd"},
      {"bad name of thirty-one bytes xy", "!"},
  };
  // Three rounds: the first finds nothing remembered, the later ones find
  // what the rounds before left.
  for (int round = 0; round < 3; ++round)
    for (const Case& c : cases) EXPECT_EQ(canonical(c.in), c.want) << c.in << " round " << round;

  // Many more names than the thread remembers, then the first ones again.
  for (int i = 0; i < 500; ++i) {
    const std::string name = "x-field-" + std::to_string(i);
    EXPECT_EQ(canonical(name), "X-Field-" + std::to_string(i));
  }
  for (const Case& c : cases) EXPECT_EQ(canonical(c.in), c.want) << c.in;
}

}  // namespace
