// Real WebDAV clients against the binary: cadaver browses and reads the share.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Runs cadaver on url with the given commands on its standard input and
// returns what it printed.
std::string Cadaver(const std::string& url, const std::string& commands) {
  TempDir dir;
  std::string script = dir.Write("commands", commands + "quit\n");
  std::string cmd = "timeout 20 cadaver " + url + " < " + script + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Interop, CadaverListsTheShareAndReadsAFile) {
  TempDir dir;
  dir.Write("web/hello.txt", "hello from the share\n");
  dir.Write("web/sub/inner.txt", "x");
  dir.Write("mod/m.txt", "m");
  dir.Mkdir("config");
  Server server(dir.path());
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  std::string root = Cadaver(base + "/disk/", "ls\n");
  EXPECT_NE(root.find("Listing collection `/disk/': succeeded."), std::string::npos) << root;
  EXPECT_NE(root.find("Coll:   test "), std::string::npos) << root;
  EXPECT_NE(root.find("Coll:   test2 "), std::string::npos) << root;

  std::string folder = Cadaver(base + "/disk/test/", "ls\ncat hello.txt\n");
  EXPECT_NE(folder.find("Coll:   sub "), std::string::npos) << folder;
  EXPECT_NE(folder.find("hello.txt"), std::string::npos) << folder;
  EXPECT_NE(folder.find("hello from the share"), std::string::npos) << folder;
}

}  // namespace
}  // namespace e2e
