// Every file-system call that a request makes, failed once in turn: the
// answer is an error (or, for the walk, a listing without exactly what the
// failure hides), the log names the failure, and nothing outside what the
// request may change is touched.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/path/path.h"
#include "tests/mod/webdav/harness.h"
#include "tests/support/faultfs.h"
#include "tests/support/memfs.h"

namespace {

using testing_support::FaultFS;
using testing_support::MemFS;
using webdav_test::Harness;
using webdav_test::kNewYear;
using Op = FaultFS::Op;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every path of a tree with its kind and, for a file, its content.
using Snapshot = std::map<std::string, std::string>;

void addTree(MemFS& fs) {
  for (const char* dir : {"/disk", "/disk/test", "/disk/test/tree", "/disk/test/tree/sub",
                          "/disk/test/dest", "/disk/other"})
    ASSERT_FALSE(fs.AddDir(dir, kNewYear)) << dir;
  const std::pair<const char*, const char*> files[] = {
      {"/disk/test/ten.txt", "0123456789"},   {"/disk/test/old.txt", "old"},
      {"/disk/test/tree/a.txt", "alpha"},     {"/disk/test/tree/sub/blob", "blob"},
      {"/disk/test/dest/stale.txt", "stale"}, {"/disk/other/keep.txt", "keep"},
  };
  for (const auto& [p, data] : files) ASSERT_FALSE(fs.AddFile(p, data, kNewYear)) << p;
}

void snapInto(tolmfs::FlowRouter& fs, const std::string& p, Snapshot* out) {
  platform::Error err;
  tolmfs::DavFilePtr f = fs.OpenFile({}, p, O_RDONLY, 0, &err);
  ASSERT_FALSE(err) << p;
  tolmfs::EntryInfoPtr info = f->Stat(&err);
  ASSERT_FALSE(err) << p;
  if (info->IsDir()) {
    (*out)[p] = "folder";
    for (const tolmfs::EntryInfoPtr& e : f->Readdir(0, &err))
      snapInto(fs, path::Join(p, e->Name()), out);
    ASSERT_FALSE(err) << p;
  } else {
    std::string data;
    char buf[256];
    while (std::size_t n = f->Read(buf, &err)) data.append(buf, n);
    ASSERT_FALSE(err) << p;
    (*out)[p] = "file " + data;
  }
  f->Close();
}

Snapshot snapshot(tolmfs::FlowRouter& fs) {
  Snapshot s;
  snapInto(fs, "/", &s);
  return s;
}

bool within(std::string_view p, std::string_view root) {
  return p == root || (p.starts_with(root) && p[root.size()] == '/');
}

// The part of a snapshot outside the given subtrees.
Snapshot outside(const Snapshot& s, const std::vector<std::string>& roots) {
  Snapshot out;
  for (const auto& [p, what] : s) {
    bool in = false;
    for (const std::string& r : roots) in |= within(p, r);
    if (!in) out.emplace(p, what);
  }
  return out;
}

Snapshot inside(const Snapshot& s, std::string_view root) {
  Snapshot out;
  for (const auto& [p, what] : s)
    if (within(p, root)) out.emplace(p, what);
  return out;
}

// The hrefs of a multi-status document's responses, in order.
std::vector<std::string> hrefs(const std::string& body) {
  std::vector<std::string> out;
  for (size_t at = body.find("<D:href>"); at != std::string::npos;
       at = body.find("<D:href>", at + 1)) {
    size_t begin = at + 8;
    out.push_back(body.substr(begin, body.find("</D:href>", begin) - begin));
  }
  return out;
}

// A plain error status, or a multi-status that reports an error inside.
bool isErrorAnswer(const testing_support::ResponseRecorder& rec) {
  if (rec.status >= 400) return true;
  return rec.status == 207 && (rec.body.find("<D:status>HTTP/1.1 4") != std::string::npos ||
                               rec.body.find("<D:status>HTTP/1.1 5") != std::string::npos);
}

// A path with the random part of a hidden copy's name left out, so that
// the calls of two runs compare.
std::string unrandomised(std::string p) {
  const std::string tag = ".tolmfs-copy-";
  if (std::size_t at = p.find(tag); at != std::string::npos) p.replace(at + tag.size(), 16, "*");
  return p;
}

std::string describe(const FaultFS::Call& c) {
  std::string s = std::string(FaultFS::OpWord(c.op)) + " " + unrandomised(c.path);
  if (!c.newPath.empty()) s += " " + unrandomised(c.newPath);
  if (c.file) s += " (file " + std::to_string(c.file) + ")";
  return s;
}

// A call whose failure the request answers with a success: that status.
struct Spared {
  Op op;
  std::string path;
  int status;
};

struct Request {
  const char* name;
  std::string method, path, body;
  Headers headers;
  int cleanStatus;                        // the answer when nothing fails
  std::vector<std::string> mayChange;     // the subtrees the request may change
  std::vector<std::string> wholeOnError;  // subtrees an error answer leaves as they were
  std::vector<Spared> spared = {};
};

const std::string kLockinfo =
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";

const std::vector<Request>& requests() {
  static const std::vector<Request> table{
      {"PUT of a new file", "PUT", "/disk/test/new.txt", "fresh", {}, 201, {"/disk/test/new.txt"}},
      {"PUT onto a file", "PUT", "/disk/test/ten.txt", "fresh", {}, 201, {"/disk/test/ten.txt"}},
      {"COPY of a file onto a file",
       "COPY",
       "/disk/test/ten.txt",
       "",
       {{"Destination", "/disk/test/old.txt"}, {"Overwrite", "T"}},
       204,
       {"/disk/test/old.txt"},
       {"/disk/test/old.txt"}},
      {"COPY of a tree onto a folder",
       "COPY",
       "/disk/test/tree",
       "",
       {{"Destination", "/disk/test/dest"}, {"Overwrite", "T"}, {"Depth", "infinity"}},
       204,
       {"/disk/test/dest"},
       {"/disk/test/dest"}},
      {"COPY of a tree onto a file",
       "COPY",
       "/disk/test/tree",
       "",
       {{"Destination", "/disk/test/old.txt"}},
       204,
       {"/disk/test/old.txt"},
       {"/disk/test/old.txt"}},
      {"COPY of a file onto a folder",
       "COPY",
       "/disk/test/ten.txt",
       "",
       {{"Destination", "/disk/test/dest"}},
       204,
       {"/disk/test/dest"},
       {"/disk/test/dest"}},
      {"MOVE of a file onto a file",
       "MOVE",
       "/disk/test/ten.txt",
       "",
       {{"Destination", "/disk/test/old.txt"}, {"Overwrite", "T"}},
       204,
       {"/disk/test/ten.txt", "/disk/test/old.txt"},
       {"/disk/test/ten.txt", "/disk/test/old.txt"}},
      {"MOVE of a folder onto a folder",
       "MOVE",
       "/disk/test/tree",
       "",
       {{"Destination", "/disk/test/dest"}, {"Overwrite", "T"}},
       204,
       {"/disk/test/tree", "/disk/test/dest"},
       {"/disk/test/tree", "/disk/test/dest"}},
      {"DELETE of a file", "DELETE", "/disk/test/ten.txt", "", {}, 204, {"/disk/test/ten.txt"}},
      {"DELETE of a tree", "DELETE", "/disk/test/tree", "", {}, 204, {"/disk/test/tree"}},
      {"MKCOL", "MKCOL", "/disk/test/newdir", "", {}, 201, {"/disk/test/newdir"}},
      // A lock on a path whose lookup fails makes an empty file there, as
      // on a missing path; an existing file keeps its content.
      {"LOCK of a missing file",
       "LOCK",
       "/disk/test/new.txt",
       kLockinfo,
       {},
       201,
       {"/disk/test/new.txt"},
       {},
       {{Op::Stat, "/disk/test/new.txt", 201}}},
      {"LOCK of a file",
       "LOCK",
       "/disk/test/ten.txt",
       kLockinfo,
       {},
       200,
       {},
       {},
       {{Op::Stat, "/disk/test/ten.txt", 201}}},
      {"PROPFIND Depth infinity of a tree",
       "PROPFIND",
       "/disk/test/tree",
       "",
       {{"Depth", "infinity"}},
       207,
       {}},
  };
  return table;
}

// What a failure of call leaves out of a listing, by the walk's rule: a
// resource whose lookup, open or reading fails goes with its subtree; a
// folder whose listing fails (the open of the listed file, or the listing
// itself) keeps itself and loses its children.
std::vector<std::string> listingWithout(const std::vector<FaultFS::Call>& calls,
                                        const FaultFS::Call& failed,
                                        const std::vector<std::string>& listing) {
  std::set<int> listed;
  for (const FaultFS::Call& c : calls)
    if (c.op == Op::Readdir) listed.insert(c.file);
  bool whole = false, children = false;
  switch (failed.op) {
    case Op::Stat:
    case Op::FileStat:
    case Op::Read:
    case Op::Seek:
      whole = true;
      break;
    case Op::OpenFile:
      (listed.count(failed.file) ? children : whole) = true;
      break;
    case Op::Readdir:
      children = true;
      break;
    case Op::Close:
      break;
    case Op::Mkdir:
    case Op::RemoveAll:
    case Op::Rename:
    case Op::Replace:
    case Op::Write:
      ADD_FAILURE() << "PROPFIND changes the file system: " << describe(failed);
      break;
  }
  std::vector<std::string> out;
  for (const std::string& href : listing) {
    const std::string p = path::Clean(href);
    const bool below = within(p, failed.path);
    if ((whole && below) || (children && below && p != failed.path)) continue;
    out.push_back(href);
  }
  return out;
}

struct Clean {
  std::vector<FaultFS::Call> calls;
  Snapshot before, after;
  std::vector<std::string> listing;
};

// One run with call n failing with errnum; returns the answer's status.
int sweepOne(const Request& q, const Clean& clean, std::size_t n, int errnum) {
  const FaultFS::Call& call = clean.calls[n - 1];
  SCOPED_TRACE(std::string(q.name) + ": call " + std::to_string(n) + " of " +
               std::to_string(clean.calls.size()) + " swept, " + describe(call) + " failing with " +
               std::strerror(errnum));
  MemFS mem;
  addTree(mem);
  FaultFS fs(mem);
  fs.FailCall(n, errnum);
  Harness h(fs);
  auto rec = h.Do(q.method, q.path, q.body, q.headers);
  const platform::Error injected = fs.Injected();
  // The run repeats the clean one up to the failing call.
  std::vector<FaultFS::Call> made = fs.Calls();
  if (!injected || made.size() < n) {
    ADD_FAILURE() << "the call was not made: " << made.size() << " calls";
    return rec.status;
  }
  EXPECT_EQ(describe(made[n - 1]), describe(call));
  const Snapshot after = snapshot(mem);
  EXPECT_EQ(outside(after, q.mayChange), outside(clean.before, q.mayChange));

  bool success = false;
  if (q.method == "PROPFIND") {
    std::vector<std::string> expected = listingWithout(clean.calls, call, clean.listing);
    const bool targetLeftOut = expected.empty() || path::Clean(expected[0]) != q.path;
    if (targetLeftOut) {
      EXPECT_GE(rec.status, 400) << rec.body;
      EXPECT_EQ(h.OnlyLoggedError(), injected.Text());
    } else {
      // A left-out resource is no error of the request.
      EXPECT_EQ(rec.status, 207);
      EXPECT_EQ(hrefs(rec.body), expected);
      EXPECT_TRUE(rec.body.ends_with("</D:multistatus>")) << rec.body;
      EXPECT_EQ(h.OnlyLoggedError(), "");
    }
    return rec.status;
  }

  const bool readOnlyClose = call.op == Op::Close && (call.flags & O_ACCMODE) == O_RDONLY;
  const Spared* spared = nullptr;
  for (const Spared& s : q.spared)
    if (s.op == call.op && s.path == call.path) spared = &s;
  if (spared) {
    EXPECT_EQ(rec.status, spared->status);
    success = true;
  } else if (readOnlyClose && !isErrorAnswer(rec)) {
    // What was read stands; the request did all it was to do.
    EXPECT_EQ(rec.status, q.cleanStatus);
    EXPECT_EQ(after, clean.after);
    EXPECT_EQ(h.OnlyLoggedError(), "");
    success = true;
  } else {
    EXPECT_TRUE(isErrorAnswer(rec)) << rec.status << " " << rec.body;
    EXPECT_EQ(h.OnlyLoggedError(), injected.Text());
    for (const std::string& whole : q.wholeOnError)
      EXPECT_EQ(inside(after, whole), inside(clean.before, whole)) << whole;
  }
  // A failed request leaves no lock behind, its own or a temporary one.
  if (!success) {
    EXPECT_NE(h.Do(q.method, q.path, q.body, q.headers).status, 423);
  }
  return rec.status;
}

TEST(FaultSweep, EachFileSystemCallFailingInTurnEndsInAnErrorAndChangesNothingElse) {
  for (const Request& q : requests()) {
    SCOPED_TRACE(q.name);
    // The clean run: the calls the request makes, its answer, its result.
    MemFS mem;
    addTree(mem);
    FaultFS recorder(mem);
    Clean clean;
    clean.before = snapshot(mem);
    Harness h(recorder);
    auto rec = h.Do(q.method, q.path, q.body, q.headers);
    ASSERT_EQ(rec.status, q.cleanStatus) << rec.body;
    ASSERT_EQ(h.OnlyLoggedError(), "");
    clean.calls = recorder.Calls();
    clean.after = snapshot(mem);
    clean.listing = hrefs(rec.body);
    ASSERT_FALSE(clean.calls.empty());
    for (std::size_t n = 1; n <= clean.calls.size(); ++n)
      for (int errnum : {EACCES, EIO}) sweepOne(q, clean, n, errnum);
  }
}

}  // namespace
