// The hooks a file system may offer (fastpaths.h) change no answer: the
// same requests over the in-memory file system with and without them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/mod/webdav/harness.h"
#include "tests/support/memfs.h"

namespace {

using webdav_test::Harness;
using webdav_test::kNewYear;

using Headers = std::vector<std::pair<std::string, std::string>>;

void fill(testing_support::MemFS& fs) {
  ASSERT_FALSE(fs.AddDir("/disk"));
  ASSERT_FALSE(fs.AddDir("/disk/d", kNewYear));
  ASSERT_FALSE(fs.AddDir("/disk/d/sub", kNewYear));
  ASSERT_FALSE(fs.AddFile("/disk/d/page", "<html><body>hi</body></html>", kNewYear));
  ASSERT_FALSE(fs.AddFile("/disk/d/ten.txt", "0123456789", kNewYear));
  ASSERT_FALSE(fs.AddFile("/disk/d/sub/deep", "%PDF-1.4 rest", kNewYear));
}

// The answer as text. Entity tags carry the nanoseconds of a write, which
// differ between the two file systems, and are made alike.
std::string answer(const testing_support::ResponseRecorder& rec) {
  std::string out = std::to_string(rec.status) + "\n";
  for (const auto& [k, v] : rec.sentHeader.Fields())
    out.append(k).append(": ").append(v).append("\n");
  out += "\n" + rec.body;
  static const std::regex tag("\"[0-9a-f]{8,}\"");
  return std::regex_replace(out, tag, "\"tag\"");
}

TEST(FastPaths, AnswersAreTheSameWithAndWithout) {
  const std::string allprop =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
  struct Step {
    std::string method, path, body;
    Headers headers;
  };
  // In order: a type is sniffed, then known; content is read, then held;
  // a write makes the remembered type stale.
  const std::vector<Step> steps = {
      {"GET", "/disk/d/page", "", {}},
      {"GET", "/disk/d/page", "", {}},
      {"HEAD", "/disk/d/page", "", {}},
      {"GET", "/disk/d/ten.txt", "", {{"Range", "bytes=2-5"}}},
      {"PROPFIND", "/disk/d", allprop, {{"Depth", "1"}}},
      {"PROPFIND", "/disk", allprop, {{"Depth", "infinity"}}},
      {"COPY", "/disk/d/page", "", {{"Destination", "/disk/d/copy"}}},
      {"GET", "/disk/d/copy", "", {}},
      {"PUT", "/disk/d/page", "%PDF-1.4 now a document", {}},
      {"GET", "/disk/d/page", "", {}},
      {"PROPFIND", "/disk/d/page", allprop, {{"Depth", "0"}}},
      {"MOVE", "/disk/d/sub", "", {{"Destination", "/disk/moved"}}},
      {"PROPFIND", "/disk/moved", allprop, {{"Depth", "1"}}},
      {"DELETE", "/disk/moved", "", {}},
      {"GET", "/disk/moved/deep", "", {}},
  };
  testing_support::MemFS slow, fast;
  fast.OfferFastPaths(true);
  fill(slow);
  fill(fast);
  Harness hs{slow}, hf{fast};
  for (const Step& s : steps) {
    const std::string without = answer(hs.Do(s.method, s.path, s.body, s.headers));
    const std::string with = answer(hf.Do(s.method, s.path, s.body, s.headers));
    EXPECT_EQ(with, without) << s.method << " " << s.path;
  }
  EXPECT_EQ(slow.FastUses(), 0);
  using Hook = testing_support::MemFS::Hook;
  for (Hook h : {Hook::kReaddirNames, Hook::kContent, Hook::kKnownType, Hook::kTraced})
    EXPECT_GT(fast.FastUses(h), 0) << "hook " << int(h) << " was never asked";
}

}  // namespace
