// RouterDir: the folder router of one root folder. It serves the share
// paths below its Prefix (for example /test) from the local folder at
// DiskPath: each name loses its Prefix (CleanPrefix) and the call goes to
// the local-folder file system, whose answer is returned unchanged. Every
// call writes its trace lines, tagged "[Tolmdir]", to the sink.
//
// A router made with ReadOnly true refuses Mkdir, RemoveAll, Rename, Replace and
// every OpenFile that writes, creates, truncates or appends, with a
// permission-denied error naming the operation and the local path
// ("mkdir /srv/web/x: permission denied"), and touches nothing.
//
// Thread safety: the fields are set at creation and never change
// afterwards (tests set the sink and the system-call seam before use);
// any number of threads may call at once.
#pragma once

#include <memory>
#include <string>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/tolmfile/localdir.h"
#include "mod/tolmfs/traceout.h"
#include "mod/tolmfs/typedef.h"
#include "platform/log/log.h"

namespace tolmfile {

class RouterDir : public tolmfs::FlowRouter, public tolmfs::FastRouter {
 public:
  RouterDir(std::string prefix, std::string diskPath, bool readOnly);

  std::string Prefix;    // the worker's root path, removed from every name
  std::string DiskPath;  // absolute path of the local folder
  bool ReadOnly;
  LocalDir dir;                                // the local-folder file system at DiskPath
  logx::LineSink* sink = &logx::StdoutSink();  // where the trace goes

  // The folder-relative name of a share path: cleaned, with one "/"
  // appended, and Prefix removed from its front when it is there (a plain
  // byte prefix). Writes "[Tolmdir] <Prefix> <cleaned> <result>".
  std::string CleanPrefix(std::string_view name);

  // The kept ways of fastpaths.h, which the root router takes for a
  // read-only OpenFile and a Stat: the lines of CleanPrefix and of the
  // call, and the local path. No way where the local path cannot be made
  // (OpenFile and Stat report that) or a line holds a control character
  // (the sink escapes it).
  tolmfs::FastRouter* Fast() override { return this; }
  bool WayOf(std::string_view name, bool traced, Way* way) const override;
  bool TracesTo(const logx::LineSink& to) const override { return sink == &to; }
  DavFilePtr OpenRouted(const RequestContext& ctx, std::string localPath, Error* err) override {
    return dir.OpenResolved(ctx, std::move(localPath), err);
  }
  tolmfs::EntryInfoPtr StatRouted(const RequestContext& ctx, const std::string& localPath,
                                  Error* err) override {
    return dir.StatResolved(ctx, localPath, err);
  }

  Error Mkdir(const RequestContext& ctx, std::string_view name, FileMode perm) override;
  DavFilePtr OpenFile(const RequestContext& ctx, std::string_view name, OpenFlags flag,
                      FileMode perm, Error* err) override;
  Error RemoveAll(const RequestContext& ctx, std::string_view name) override;
  Error Rename(const RequestContext& ctx, std::string_view oldName,
               std::string_view newName) override;
  // Rename's translation, trace line and refusal, then LocalDir::Replace.
  Error Replace(const RequestContext& ctx, std::string_view oldName, std::string_view newName,
                Error* leftover) override;
  tolmfs::EntryInfoPtr Stat(const RequestContext& ctx, std::string_view name, Error* err) override;

  // Moves oldName of this root folder to newName of another one (`to`),
  // copying when the two lie on different file systems (LocalDir::MoveTo);
  // with leftover given, replacing whatever newName holds, as Replace.
  // Translates oldName here and newName in `to`, then writes one line
  // "[Tolmdir] Rename called from <old> to <new>". Refused when either
  // router is read-only.
  Error MoveTo(const RequestContext& ctx, std::string_view oldName, RouterDir& to,
               std::string_view newName, Error* leftover = nullptr);

 private:
  // The cleaned name with its "/" into cleaned; returns how much of its
  // front is Prefix.
  size_t cleanInto(std::string_view name, std::string& cleaned) const;
  // The lines of a call on one name, for both its ways: CleanPrefix's for
  // the cleaned name, then the call's own with what is left after cut.
  void traceCall(const tolmfs::LineOut& out, std::string_view call, std::string_view cleaned,
                 size_t cut) const;
  // The folder-relative name of a call, its lines written.
  std::string enter(std::string_view call, std::string_view name);
  // Rename, or Replace when leftover is given.
  Error moveWithin(const RequestContext& ctx, std::string_view oldName, std::string_view newName,
                   Error* leftover);
  // The permission-denied refusal of a read-only router, or success.
  Error refuseWrite(std::string_view op, std::string_view name) const;
};

// A router for the folder dir. Fails only when dir does not exist
// ("stat <dir>: no such file or directory", NotFound); any other answer
// about dir still makes the router.
std::unique_ptr<RouterDir> CreateRouterFromDir(std::string_view dir, std::string_view prefix,
                                               bool readonly, Error* err);

}  // namespace tolmfile
