// The multi-status answer streams: a deep walk hands each response over as
// it is made, through bounded writes, and holds little at any time.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/mod/webdav/harness.h"
#include "tests/support/memfs.h"

namespace {

using webdav_test::Harness;

// Keeps counts instead of the body, and samples what the file system has
// alive whenever the handler writes.
class CountingWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  http::Error Write(std::string_view data) override {
    WriteHeader(200);
    ++writes;
    maxWrite = std::max(maxWrite, data.size());
    peakInfos = std::max(peakInfos, testing_support::MemFS::LiveEntryInfos());
    std::string window = tail_ + std::string(data);
    for (size_t at = window.find(kEnd); at != std::string::npos; at = window.find(kEnd, at + 1))
      ++responses;
    tail_ = window.substr(window.size() - std::min(window.size(), kEnd.size() - 1));
    last_ += data;
    last_.erase(0, last_.size() - std::min(last_.size(), size_t(64)));
    if (failAfter >= 0 && writes > failAfter) return platform::Error::New("connection reset");
    return {};
  }
  http::Error Flush() override { return {}; }
  bool WroteHeader() const override { return status != 0; }
  const std::string& Last() const { return last_; }

  int status = 0;
  long writes = 0;
  long responses = 0;
  long failAfter = -1;  // fail every write after this many
  size_t maxWrite = 0;
  long peakInfos = 0;

 private:
  static constexpr std::string_view kEnd = "</D:response>";
  http::Header header_;
  std::string tail_, last_;
};

constexpr std::string_view kPropname = "<D:propfind xmlns:D=\"DAV:\"><D:propname/></D:propfind>";

TEST(Stream, ADeepWalkOfAHundredThousandEntriesStaysFlat) {
  testing_support::MemFS fs;
  ASSERT_FALSE(fs.AddDir("/t"));
  long dirs = 1, files = 0;
  for (int a = 0; a < 10; ++a) {
    std::string pa = "/t/a" + std::to_string(a);
    ASSERT_FALSE(fs.AddDir(pa));
    for (int b = 0; b < 10; ++b) {
      std::string pb = pa + "/b" + std::to_string(b);
      ASSERT_FALSE(fs.AddDir(pb));
      for (int c = 0; c < 10; ++c) {
        std::string pc = pb + "/c" + std::to_string(c);
        ASSERT_FALSE(fs.AddDir(pc));
        for (int f = 0; f < 100; ++f, ++files)
          ASSERT_FALSE(fs.AddFile(pc + "/f" + std::to_string(f), ""));
      }
      dirs += 11;
    }
    dirs += 1;
  }
  ASSERT_EQ(files, 100000);
  Harness h(fs);
  CountingWriter w;
  h.Serve(w, "PROPFIND", "/t", std::string(kPropname));
  EXPECT_EQ(w.status, 207);
  EXPECT_EQ(w.responses, dirs + files);
  // Every response was handed over by itself, in pieces of at most 4096 bytes.
  EXPECT_GE(w.writes, w.responses);
  EXPECT_LE(w.maxWrite, 4096u);
  EXPECT_TRUE(w.Last().ends_with("</D:response></D:multistatus>"));
  // The walk holds one listing per open level, never the tree: the largest
  // listing has 100 entries and the tree is four levels deep.
  EXPECT_LT(w.peakInfos, 200);
  EXPECT_EQ(h.OnlyLoggedError(), "");
}

TEST(Stream, AFailedWriteStopsTheWalkAndIsLogged) {
  testing_support::MemFS fs;
  ASSERT_FALSE(fs.AddDir("/t"));
  for (int f = 0; f < 50; ++f) ASSERT_FALSE(fs.AddFile("/t/f" + std::to_string(f), "x"));
  Harness h(fs);
  CountingWriter w;
  w.failAfter = 2;
  h.Serve(w, "PROPFIND", "/t", std::string(kPropname));
  EXPECT_EQ(w.status, 207);
  EXPECT_EQ(w.writes, 3);  // nothing more is tried once the client is gone
  EXPECT_EQ(h.OnlyLoggedError(), "connection reset");
}

}  // namespace
