// LocalDir: the local-folder file system. It serves the file-system
// operations from one local folder, given by its path, and keeps no state
// beyond that path (and the system-call seam the tests replace).
//
// Every name is turned into a local path lexically: a name holding a NUL
// byte is refused with NotFound; "/" is put in front when missing; the name
// is cleaned (so ".." can never climb above the folder) and joined to the
// folder path. The folder "/srv/web" and the name "a/../b//c/" give
// "/srv/web/b/c"; "/" gives the folder itself. Symbolic links inside the
// folder are followed like any other path.
//
// Errors of the operating system read "op path: reason" and keep their
// identity: a missing path or parent (ENOENT) is NotFound; a path that runs
// through a file (ENOTDIR, "not a directory") is not, since nothing can
// ever be there.
//
// Read-only opens use the request's memo (readmemo.h): a file the request's
// own Stat has just seen in a settled version that opened before
// (version.h) is opened only when something is read from it; a descriptor
// closed earlier in the request is used again; a small file kept since a
// GET (smallfiles.h) is read from memory. Every other operation forgets the
// memo first.
//
// Thread safety: the fields never change after construction; any number of
// threads may call at once.
#pragma once

#include <string>

#include "mod/tolmfs/tolmfile/tree.h"
#include "mod/tolmfs/typedef.h"

namespace tolmfile {

using tolmfs::DavFilePtr;
using tolmfs::FileMode;
using tolmfs::OpenFlags;
using tolmfs::RequestContext;

class LocalDir : public tolmfs::FlowRouter {
 public:
  // root: the folder; empty stands for the working directory.
  explicit LocalDir(std::string root);

  // The local path for a name, or NotFound for a name with a NUL byte.
  std::string Resolve(std::string_view name, Error* err) const;
  // Whether a resolved path is the folder itself.
  bool IsRoot(const std::string& localPath) const { return localPath == root_; }
  const std::string& Root() const { return root_; }

  // Creates one directory; its parent must exist.
  Error Mkdir(const RequestContext& ctx, std::string_view name, FileMode perm) override;
  // Opens with the host's flags (O_CLOEXEC added), perm when creating.
  //
  // Writing with O_CREAT and O_TRUNC (PUT, the target of a COPY) writes
  // the file aside: an unnamed file in the path's folder that Close puts
  // in place (see UploadFile::Close). A reader of the folder sees the old
  // file, or nothing for a new path, until Close, then the new file
  // whole; only between the two steps of a replacement does a hidden
  // ".<name>.tolmfs-put-<random>" name exist beside it. A replaced file
  // keeps its owner, group and permission bits; a new one gets perm (the
  // creation mask applies). Discard, or dropping the file unclosed, leaves
  // the path as it was. Every refusal at the open is the in-place open's
  // own, with its text: a directory ("is a directory"), a file the
  // process may not write ("permission denied"), a missing parent
  // (NotFound), an existing path under O_EXCL (AlreadyExists), no room for
  // the new file beside the old. Such a refusal is final: it never falls
  // back to a truncating open in place, which a folder made again
  // meanwhile would let readers see empty and half-written.
  //
  // A symbolic link at the path is followed as the in-place open would
  // follow it, and the file is written aside in the folder of the name it
  // leads to and put in place there: the link stays a link, and its
  // target changes whole or not at all (a dangling link's target appears
  // whole or not at all). A file with several hard links is replaced at
  // the name written; its other names keep the old content.
  //
  // Written in place, and not protected against interruption: pipes and
  // devices, flags beyond the access mode, O_CREAT, O_TRUNC, O_EXCL,
  // O_APPEND and O_CLOEXEC, links the kernel would refuse to follow or
  // that cannot be read, and folders where unnamed files cannot be made
  // (old kernels, some file systems, no /proc, a folder this process may
  // not write) or owners cannot be kept.
  DavFilePtr OpenFile(const RequestContext& ctx, std::string_view name, OpenFlags flag,
                      FileMode perm, Error* err) override;
  // Removes the tree without following links; missing is success; the
  // folder itself is InvalidArgument.
  Error RemoveAll(const RequestContext& ctx, std::string_view name) override;
  // Renames through the operating system, replacing a file; an existing
  // directory at newName is AlreadyExists ("file exists"); the folder
  // itself on either side is InvalidArgument.
  Error Rename(const RequestContext& ctx, std::string_view oldName,
               std::string_view newName) override;
  // Renames, replacing whatever newName holds. A file or link over a file
  // or link is one rename. With a directory on either side, the entry is
  // renamed to a hidden ".<name>.tolmfs-replace-<random>" beside newName,
  // exchanged with newName (renameat2, RENAME_EXCHANGE), and the hidden
  // name, which then holds the old entry, is removed. Where the file
  // system cannot exchange names, the old entry is renamed aside instead
  // and the new one renamed into its place: newName is missing for that
  // moment, but a failure still puts the old entry back. Errors read
  // "rename <old> <new>: reason" with the paths asked for.
  Error Replace(const RequestContext& ctx, std::string_view oldName, std::string_view newName,
                Error* leftover) override;
  // The entry of the resolved path, links followed.
  tolmfs::EntryInfoPtr Stat(const RequestContext& ctx, std::string_view name, Error* err) override;

  // What OpenFile with O_RDONLY and Stat do once Resolve has given the
  // local path. A read-only open is served from the request's memo where
  // it can be.
  DavFilePtr OpenResolved(const RequestContext& ctx, std::string localPath, Error* err);
  tolmfs::EntryInfoPtr StatResolved(const RequestContext& ctx, const std::string& localPath,
                                    Error* err);

  // Moves oldName of this folder to newName of `to`, another folder that
  // may lie on another file system. Same rules as Rename, or with leftover
  // given as Replace; when the system answers EXDEV the tree is copied to
  // a temporary name beside newName, put in place as Rename or Replace
  // would (with `to`'s system-call seam), and only then is the source
  // removed. A failed copy removes what it made and leaves the source and
  // any old entry at newName as they were.
  Error MoveTo(const RequestContext& ctx, std::string_view oldName, const LocalDir& to,
               std::string_view newName, Error* leftover = nullptr) const;

  // The system-call seam; tests replace it before the folder is used. Its
  // rename also puts a file written aside over the file it replaces.
  SysOps ops;

 private:
  // The request is about to change the disk: what it remembered may not
  // hold afterwards.
  static void forget(const RequestContext& ctx);
  // The file written aside for p, or nullptr and no error when p is to be
  // opened in place after all.
  DavFilePtr openAside(const std::string& p, OpenFlags flag, FileMode perm, Error* err) const;

  // Both paths resolved and checked against the folder roots; unless
  // replacing, an existing directory at newName is refused.
  Error renamePaths(std::string_view oldName, const LocalDir& to, std::string_view newName,
                    bool replacing, std::string* oldPath, std::string* newPath) const;
  // Puts the entry at from in the place of to, in this folder's file
  // system, as Replace describes; returns 0 or the error number.
  int putOver(const std::string& from, const std::string& to, Error* leftover) const;

  std::string root_;  // cleaned
};

}  // namespace tolmfile
