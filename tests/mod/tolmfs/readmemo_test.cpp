// What the local folders remember of read-only opens: within a request a
// descriptor is used again and an open may wait for the first read; across
// requests nothing that changed on the disk is ever served from memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/tolmfile/localdir.h"
#include "support.h"

namespace {

using tolmfile::LocalDir;
using tolmfs::Error;
using tolmfs::RequestContext;
using tolmfs::RequestScope;
using namespace tolmfs_test;

constexpr int kPut = O_RDWR | O_CREAT | O_TRUNC;

// One request as a PROPFIND makes it: look the name up, then open it three
// times (names, values, content type), reading everything at the last
// unless `read` is false. Returns the content ("opened" without reading),
// or "error: " and the first error's text.
std::string Request(LocalDir& dir, const std::string& name, int64_t* size = nullptr,
                    bool read = true) {
  RequestScope scope;
  RequestContext ctx{nullptr, &scope};
  Error err;
  auto info = dir.Stat(ctx, name, &err);
  if (err) return "error: " + err.Text();
  for (int open = 0; open < 3; ++open) {
    auto f = dir.OpenFile(ctx, name, O_RDONLY, 0, &err);
    if (err) return "error: " + err.Text();
    auto st = f->Stat(&err);
    if (err) return "error: " + err.Text();
    if (size != nullptr) *size = st->Size();
    if (open < 2 || !read) {
      f->Close();
      continue;
    }
    std::string content;
    char buf[64];
    for (std::size_t n; (n = f->Read(buf, &err)) > 0;) content.append(buf, n);
    f->Close();
    if (err) return "error: " + err.Text();
    return content;
  }
  return "opened";
}

TEST(ReadMemo, EveryChangeBetweenTwoRequestsIsSeenByTheSecond) {
  struct Case {
    const char* change;
    std::function<void(const TempDir&)> apply;
    std::string want;  // what the second request reads
    int64_t size;
  };
  const Case cases[] = {
      {"rewritten in place, same size", [](const TempDir& t) { Rewrite(t / "f", "HELLO"); },
       "HELLO", 5},
      {"replaced by a rename",
       [](const TempDir& t) {
         WriteFile(t / "g", "other content");
         ASSERT_EQ(::rename((t / "g").c_str(), (t / "f").c_str()), 0);
       },
       "other content", 13},
      {"truncated", [](const TempDir& t) { ASSERT_EQ(::truncate((t / "f").c_str(), 2), 0); }, "he",
       2},
      {"removed", [](const TempDir& t) { ASSERT_EQ(::unlink((t / "f").c_str()), 0); }, "error", -1},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    WriteFile(tmp / "f", "hello");
    LocalDir dir(tmp.path());
    int64_t size = 0;
    ASSERT_EQ(Request(dir, "/f", &size), "hello") << c.change;
    ASSERT_EQ(Request(dir, "/f", &size), "hello") << c.change << ": served from memory";
    c.apply(tmp);
    std::string got = Request(dir, "/f", &size);
    if (c.size < 0) {
      EXPECT_EQ(got, "error: stat " + tmp.path() + "/f: no such file or directory") << c.change;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.change;
    EXPECT_EQ(size, c.size) << c.change;
  }
}

TEST(ReadMemo, AFileMadeUnreadableIsRefusedByTheNextRequest) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);  // for the unprivileged child
  std::string got = AsNobody([&] {
    std::string out;
    WriteFile(tmp / "f", "hello");
    ::mkdir((tmp / "d").c_str(), 0755);
    WriteFile(tmp / "d/x", "x");
    LocalDir dir(tmp.path());
    out += Request(dir, "/f") + "|" + Request(dir, "/f", nullptr, false) + "|";
    ::chmod((tmp / "f").c_str(), 0);
    // Not even opened: a PROPFIND of its names reads nothing.
    out += Request(dir, "/f", nullptr, false) + "|";
    ::chmod((tmp / "f").c_str(), 0644);
    out += Request(dir, "/f") + "|";
    // A folder that may be read but not searched: its names are listed,
    // but looking up an entry fails, so the listing fails as a whole.
    RequestScope scope;
    RequestContext ctx{nullptr, &scope};
    Error err;
    dir.Stat(ctx, "/d", &err);
    auto d = dir.OpenFile(ctx, "/d", O_RDONLY, 0, &err);
    ::chmod((tmp / "d").c_str(), 0644);
    if (d) tolmfs::ReaddirNames(*d, &err);
    out += err.Text();
    ::chmod((tmp / "d").c_str(), 0755);
    return out;
  });
  const std::string f = tmp / "f";
  EXPECT_EQ(got, "hello|opened|error: open " + f + ": permission denied|hello|lstat " + tmp.path() +
                     "/d/x: permission denied");
}

TEST(ReadMemo, ADescriptorUsedAgainInTheRequestStartsAtTheBeginning) {
  TempDir tmp;
  WriteFile(tmp / "f", "0123456789");
  ::mkdir((tmp / "d").c_str(), 0755);
  for (const char* n : {"a", "b", "c"}) WriteFile(tmp / ("d/" + std::string(n)), n);
  LocalDir dir(tmp.path());
  RequestScope scope;
  RequestContext ctx{nullptr, &scope};
  Error err;
  char buf[16];
  // Read part of the file, or list the folder, then open it again.
  for (int round = 0; round < 2; ++round) {
    auto f = dir.OpenFile(ctx, "/f", O_RDONLY, 0, &err);
    ASSERT_TRUE(err.ok()) << err.Text();
    std::size_t n = f->Read(std::span(buf, round == 0 ? 4 : sizeof buf), &err);
    EXPECT_EQ(std::string(buf, n), round == 0 ? "0123" : "0123456789") << round;
    f->Close();
  }
  // Its descriptor handed out and read from (as copy_file_range does).
  for (int round = 0; round < 2; ++round) {
    auto f = dir.OpenFile(ctx, "/f", O_RDONLY, 0, &err);
    ASSERT_TRUE(err.ok()) << err.Text();
    ssize_t n = ::read(tolmfs::FdOf(*f), buf, round == 0 ? 4 : sizeof buf);
    EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))),
              round == 0 ? "0123" : "0123456789")
        << round;
    f->Close();
  }
  for (int round = 0; round < 2; ++round) {
    auto d = dir.OpenFile(ctx, "/d", O_RDONLY, 0, &err);
    ASSERT_TRUE(err.ok()) << err.Text();
    std::vector<std::string> names = tolmfs::ReaddirNames(*d, &err);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"})) << round;
    d->Close();
  }
}

TEST(ReadMemo, AWriteInTheRequestIsSeenByItsLaterReads) {
  TempDir tmp;
  WriteFile(tmp / "f", "old");
  LocalDir dir(tmp.path());
  RequestScope scope;
  RequestContext ctx{nullptr, &scope};
  Error err;
  dir.Stat(ctx, "/f", &err);
  dir.OpenFile(ctx, "/f", O_RDONLY, 0, &err)->Close();
  auto w = dir.OpenFile(ctx, "/f", kPut, 0644, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  w->Write(std::string_view("new content"), &err);
  ASSERT_TRUE(w->Close().ok());
  auto r = dir.OpenFile(ctx, "/f", O_RDONLY, 0, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(r->Stat(&err)->Size(), 11);
  char buf[32];
  std::size_t n = r->Read(buf, &err);
  EXPECT_EQ(std::string(buf, n), "new content");
}

// A walk lists a folder, then looks up each entry: relative to the listed
// folder, the answers are those of a lookup by path.
TEST(ReadMemo, LookupsAfterAListingAnswerAsLookupsByPath) {
  TempDir tmp;
  ::mkdir((tmp / "d").c_str(), 0755);
  ::mkdir((tmp / "d/sub").c_str(), 0755);
  WriteFile(tmp / "d/f", "12345");
  WriteFile(tmp / "d/sub/g", "1");
  ASSERT_EQ(::symlink("f", (tmp / "d/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (tmp / "d/dangling").c_str()), 0);
  LocalDir dir(tmp.path());
  RequestScope scope;
  RequestContext listing{nullptr, &scope};
  const RequestContext plain;
  Error err;
  auto d = dir.OpenFile(listing, "/d", O_RDONLY, 0, &err);
  ASSERT_TRUE(err.ok()) << err.Text();
  tolmfs::ReaddirNames(*d, &err);
  d->Close();
  auto describe = [&](const RequestContext& ctx, const std::string& name) {
    Error e;
    auto info = dir.Stat(ctx, name, &e);
    if (e) return "error " + e.Text();
    return info->Name() + " " + std::to_string(info->Size()) + (info->IsDir() ? " dir" : "");
  };
  for (const char* name : {"/d/f", "/d/link", "/d/dangling", "/d/missing", "/d/sub", "/d/sub/g"}) {
    std::string want = describe(plain, name);
    EXPECT_EQ(describe(listing, name), want) << name;
  }
  EXPECT_EQ(describe(listing, "/d/link"), "link 5");
  EXPECT_EQ(describe(listing, "/d/missing"),
            "error stat " + tmp.path() + "/d/missing: no such file or directory");
}

}  // namespace
