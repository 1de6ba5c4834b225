// FaultFS: a FlowRouter that wraps another and fails chosen operations on
// chosen paths with a chosen error, so error paths of the protocol layer
// are tested without a full disk or a second user.
//
// A rule names an operation and a path (cleaned before comparing); the
// error is returned instead of doing the operation. Files opened through
// FaultFS carry the rules for their own operations (Read, Write, Readdir
// and ReaddirNames, the open file's Stat, Seek, Close); a file whose reads
// or writes a rule fails hands out no descriptor, so that no zero-copy
// transfer goes around the rule.
//
// Every call that passes through is counted and kept in order (Calls()),
// so a test can run a request once to learn which calls it makes, then
// fail each of them in turn with FailCall.
//
// Thread safety: add rules before the file system is used; afterwards it is
// as safe as the wrapped file system.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mod/tolmfs/typedef.h"

namespace testing_support {

class FaultFS : public tolmfs::FlowRouter {
 public:
  enum class Op {
    Stat,
    OpenFile,
    Read,
    Readdir,
    FileStat,
    Seek,
    Mkdir,
    RemoveAll,
    Rename,
    Replace,
    Write,
    Close
  };

  // One call as it reached FaultFS.
  struct Call {
    Op op = Op::Stat;
    std::string path = {};     // cleaned; an open file's calls carry the name it was opened with
    std::string newPath = {};  // Rename and Replace only
    int file = 0;              // the open file the call is on or that OpenFile returned (1, 2, ...)
    tolmfs::OpenFlags flags = 0;  // the open flags of that file
  };

  explicit FaultFS(tolmfs::FlowRouter& inner) : inner_(inner) {}

  // Makes op on path fail with err from now on.
  void Fail(Op op, std::string_view path, platform::Error err);
  // Makes op fail with err on every path from now on (a full disk: every
  // Write).
  void FailEvery(Op op, platform::Error err);
  // Makes every Replace that succeeds report err as what it could not
  // remove of the old entry.
  void LeaveBehind(platform::Error err) { leftover_ = std::move(err); }
  // Makes the n-th call (1-based, counted over the file system's and its
  // open files' operations alike) fail, once, with the operating system's
  // error errnum naming the call's operation and path.
  void FailCall(std::size_t n, int errnum);

  // The typical errors of a local file system: a refused permission and an
  // input/output failure, both naming the operation and the path.
  static platform::Error Denied(std::string_view op, std::string_view path);
  static platform::Error IOError(std::string_view op, std::string_view path);
  // The word a local file system's error names the operation with.
  static std::string_view OpWord(Op op);

  platform::Error Mkdir(const tolmfs::RequestContext& ctx, std::string_view name,
                        tolmfs::FileMode perm) override;
  tolmfs::DavFilePtr OpenFile(const tolmfs::RequestContext& ctx, std::string_view name,
                              tolmfs::OpenFlags flag, tolmfs::FileMode perm,
                              platform::Error* err) override;
  platform::Error RemoveAll(const tolmfs::RequestContext& ctx, std::string_view name) override;
  platform::Error Rename(const tolmfs::RequestContext& ctx, std::string_view oldName,
                         std::string_view newName) override;
  platform::Error Replace(const tolmfs::RequestContext& ctx, std::string_view oldName,
                          std::string_view newName, platform::Error* leftover) override;
  tolmfs::EntryInfoPtr Stat(const tolmfs::RequestContext& ctx, std::string_view name,
                            platform::Error* err) override;

  // The error a rule sets for op on path; empty when none applies.
  platform::Error Find(Op op, std::string_view path) const;
  // Counts and records one call; returns the error it is to fail with.
  platform::Error Enter(Call call);

  // The calls made so far, in order.
  std::vector<Call> Calls() const;
  // The error FailCall's call was given; empty until it was made.
  platform::Error Injected() const;

 private:
  struct Rule {
    Op op;
    std::string path;
    platform::Error err;
    bool everyPath = false;
  };
  tolmfs::FlowRouter& inner_;
  std::vector<Rule> rules_;
  std::size_t failAt_ = 0;  // 0: no counted failure
  int failErrno_ = 0;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  int opened_ = 0;
  platform::Error injected_;
  platform::Error leftover_;
};

}  // namespace testing_support
