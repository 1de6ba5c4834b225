// FaultFS: a FlowRouter that wraps another and fails chosen operations on
// chosen paths with a chosen error, so error paths of the protocol layer
// are tested without a full disk or a second user.
//
// A rule names an operation and a path (cleaned before comparing); the
// error is returned instead of doing the operation. Files opened through
// FaultFS carry the rules for their own operations (Read, Readdir, the
// open file's Stat, Seek).
//
// Thread safety: add rules before the file system is used; afterwards it is
// as safe as the wrapped file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mod/tolmfs/typedef.h"

namespace testing_support {

class FaultFS : public tolmfs::FlowRouter {
 public:
  enum class Op { Stat, OpenFile, Read, Readdir, FileStat, Seek, Mkdir, RemoveAll, Rename };

  explicit FaultFS(tolmfs::FlowRouter& inner) : inner_(inner) {}

  // Makes op on path fail with err from now on.
  void Fail(Op op, std::string_view path, platform::Error err);

  // The typical errors of a local file system: a refused permission and an
  // input/output failure, both naming the operation and the path.
  static platform::Error Denied(std::string_view op, std::string_view path);
  static platform::Error IOError(std::string_view op, std::string_view path);

  platform::Error Mkdir(const tolmfs::RequestContext& ctx, std::string_view name,
                        tolmfs::FileMode perm) override;
  tolmfs::DavFilePtr OpenFile(const tolmfs::RequestContext& ctx, std::string_view name,
                              tolmfs::OpenFlags flag, tolmfs::FileMode perm,
                              platform::Error* err) override;
  platform::Error RemoveAll(const tolmfs::RequestContext& ctx, std::string_view name) override;
  platform::Error Rename(const tolmfs::RequestContext& ctx, std::string_view oldName,
                         std::string_view newName) override;
  tolmfs::EntryInfoPtr Stat(const tolmfs::RequestContext& ctx, std::string_view name,
                            platform::Error* err) override;

  // The error a rule sets for op on path; empty when none applies.
  platform::Error Find(Op op, std::string_view path) const;

 private:
  struct Rule {
    Op op;
    std::string path;
    platform::Error err;
  };
  tolmfs::FlowRouter& inner_;
  std::vector<Rule> rules_;
};

}  // namespace testing_support
