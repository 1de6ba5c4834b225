// COPY and MOVE onto a resource that exists, on a real full disk and across
// real file systems: the server runs in a mount namespace of its own where
// mod/ is a small tmpfs, so that test2 lies on another file system than
// test and has little room. Skipped where the test may not mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The hrefs of a multi-status answer, sorted.
std::vector<std::string> Hrefs(const std::string& body) {
  std::vector<std::string> out;
  for (size_t at = body.find("<D:href>"); at != std::string::npos;
       at = body.find("<D:href>", at + 1)) {
    size_t begin = at + 8;
    out.push_back(body.substr(begin, body.find("</D:href>", begin) - begin));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Pattern(size_t n, char first) {
  std::string s(n, first);
  for (size_t i = 0; i < n; i += 4093) s[i] = char(first + i % 7);
  return s;
}

TEST(FullDisk, CopyAndMoveOntoAnExistingResourceLoseNothing) {
  TempDir dir;
  const std::string big = Pattern(700 * 1024, 'a');  // more than the tmpfs holds
  dir.Write("web/big.bin", big);
  dir.Write("web/tree/big", big);
  dir.Mkdir("mod");
  dir.Mkdir("config");
  const std::string probe =
      "/usr/bin/unshare --mount --propagation private /bin/sh -c "
      "'mount -t tmpfs -o size=64k tmpfs " +
      dir.path() + "/mod' 2>/dev/null";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::unique_ptr<Server> s = Server::Wrapped(
      dir.path(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   "mount -t tmpfs -o size=512k tmpfs mod && exec \"$0\" \"$@\""});

  Conn c(s->port());
  const std::string keep = Pattern(100 * 1024, 'k'), kept = Pattern(100 * 1024, 'K');

  struct Case {
    const char* method;
    const char* from;
    const char* to;
    int status;
  };
  const Case cases[] = {
      {"COPY", "/disk/test/big.bin", "/disk/test2/keep.bin", 500},
      {"COPY", "/disk/test/tree", "/disk/test2/dest", 500},
      {"MOVE", "/disk/test/big.bin", "/disk/test2/keep.bin", 403},
      {"MOVE", "/disk/test/tree", "/disk/test2/dest", 403},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.from + " onto " + k.to);
    // The destinations, made afresh for each case (MKCOL: 405 once made).
    ASSERT_EQ(c.Do(Req("PUT", "/disk/test2/keep.bin", "", keep)).status, 201);
    ASSERT_NE(c.Do(Req("MKCOL", "/disk/test2/dest")).status, 409);
    ASSERT_EQ(c.Do(Req("PUT", "/disk/test2/dest/k", "", kept)).status, 201);
    EXPECT_EQ(
        c.Do(Req(k.method, k.from, "Destination: " + std::string(k.to) + "\r\nOverwrite: T\r\n"))
            .status,
        k.status);
    EXPECT_TRUE(c.Do(Req("GET", "/disk/test2/keep.bin")).body == keep);
    EXPECT_TRUE(c.Do(Req("GET", "/disk/test2/dest/k")).body == kept);
    // No temporary name is left in either folder.
    EXPECT_EQ(
        Hrefs(c.Do(Req("PROPFIND", "/disk/test2/", "Depth: 1\r\n")).body),
        (std::vector<std::string>{"/disk/test2/", "/disk/test2/dest/", "/disk/test2/keep.bin"}));
    EXPECT_EQ(Hrefs(c.Do(Req("PROPFIND", "/disk/test2/dest/", "Depth: 1\r\n")).body),
              (std::vector<std::string>{"/disk/test2/dest/", "/disk/test2/dest/k"}));
    EXPECT_TRUE(ReadFile(dir.path() + "/web/big.bin") == big);
    EXPECT_TRUE(ReadFile(dir.path() + "/web/tree/big") == big);
  }
  // Eight requests a case, each logged.
  std::vector<std::string> log = LogLines(s->WaitStderrLines(std::size(cases) * 8));
  ASSERT_EQ(log.size(), std::size(cases) * 8);
  for (const std::string& line : log) {
    if (line.starts_with("WEBDAV [COPY]") || line.starts_with("WEBDAV [MOVE]"))
      EXPECT_NE(line.find("no space left on device"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace e2e
