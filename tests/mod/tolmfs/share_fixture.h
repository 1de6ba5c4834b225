// A share over two fresh folders (web and mod in a temporary directory),
// with every trace line caught by one sink.
#pragma once

#include <sys/stat.h>

#include "mod/tolmfs/tolmfs.h"
#include "support.h"

namespace tolmfs_test {

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(web.c_str(), 0755);
    ::mkdir(mod.c_str(), 0755);
    tolmfs::Error err;
    server = tolmfs::NewWebdavInterfaceServer("/disk/", &err);
    ASSERT_TRUE(err.ok());
    server->RootRouter->sink = &sink;
  }

  tolmfs::WorkerPtr Add(std::string_view node, const std::string& folder) {
    tolmfs::Error err;
    auto w = tolmworker::NewWorker(node, folder, &err);
    EXPECT_TRUE(err.ok()) << err.Text();
    if (!w) return nullptr;
    w->Filesystem->sink = &sink;
    EXPECT_TRUE(server->AddWorker(w).ok());
    return w;
  }
  // The built-in pair: /test over web, /test2 over mod.
  void AddBoth() {
    test = Add("test", web);
    test2 = Add("test2", mod);
  }
  tolmfs::RootRouter& router() { return *server->RootRouter; }
  std::vector<std::string> TakeLines() { return std::exchange(sink.lines, {}); }

  TempDir tmp;
  const std::string web = tmp / "web";
  const std::string mod = tmp / "mod";
  RecordingSink sink;
  std::unique_ptr<tolmfs::Server> server;
  tolmfs::WorkerPtr test, test2;
  const tolmfs::RequestContext ctx;
};

}  // namespace tolmfs_test
