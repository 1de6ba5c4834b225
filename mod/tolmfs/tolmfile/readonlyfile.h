// ReadOnlyFile: a local file or directory opened read-only that knows the
// entry it was opened as and its version (version.h), so its Stat asks
// nothing more of the disk, and what is remembered of its content is
// remembered for that version.
//
// It may come from the request's memo (readmemo.h): a descriptor another
// file of the same request gave back, or none yet, opened at its first
// use, when the request's own Stat showed a version that opened before;
// should the path hold another file by then, the file becomes that one,
// entry and version alike. One made from a small file's kept bytes
// (smallfiles.h) reads them and opens nothing unless it is listed or
// written. Given a memo, its Close gives the descriptor back to it instead
// of closing it.
//
// Thread safety: a ReadOnlyFile belongs to one request.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "mod/tolmfs/tolmfile/localfile.h"
#include "mod/tolmfs/tolmfile/readmemo.h"
#include "mod/tolmfs/tolmfile/smallfiles.h"
#include "mod/tolmfs/tolmfile/version.h"

namespace tolmfile {

class ReadOnlyFile : public LocalFile {
 public:
  // Opened as st shows, version v: fd (-1: opened non-blocking at the
  // first use), nonblock when fd is a regular file still opened
  // non-blocking, moved when its position is not at the start. memo
  // may be null.
  ReadOnlyFile(int fd, std::string localPath, const struct stat& st, const Version& v,
               bool nonblock, bool moved, LocalMemo* memo);
  // The content of version v in memory (SmallFiles); reads are served from
  // it.
  ReadOnlyFile(std::string localPath, const struct stat& st, const Version& v,
               SmallFiles::Bytes bytes, LocalMemo* memo);
  ~ReadOnlyFile() override;

  // Gives the descriptor back to the memo when there is one and the file
  // may be reused (Reusable); closes it otherwise.
  Error Close() override;
  std::size_t Read(std::span<char> buf, Error* err) override;
  int64_t Seek(int64_t offset, int whence, Error* err) override;
  std::vector<EntryInfoPtr> Readdir(int count, Error* err) override;
  // The entry as opened: no system call.
  EntryInfoPtr Stat(Error* err) override;
  // Fails as a write to a descriptor opened read-only does.
  std::size_t Write(std::span<const char> buf, Error* err) override;
  // As LocalFile's (the descriptor opened if still pending); the entry as
  // opened then shows the new time.
  Error SetModTime(tolmfs::Time t) override;

  bool ReaddirNames(std::vector<std::string>* names, Error* err) override;
  // -1 for a file read from memory. The caller may move the position.
  int Fd() const override;
  // A small file's whole content: the bytes kept from an earlier read, or
  // read now (and kept) when the file may be kept.
  bool Content(std::string_view* bytes) override;
  // The sniffed type remembered for this file's version (typememo.h).
  bool KnownType(std::string* type) override;
  void SniffedType(std::string_view type) override;

 private:
  // The descriptor, opened if still pending and made blocking if it is a
  // regular file; -1 with *err set when the open fails, and -1 without an
  // error once closed.
  int ready(Error* err) const;
  // ready for a use that may move the position.
  bool readyToMove(Error* err);

  // The entry as opened, and its version (both replaced when a pending
  // open finds another file).
  mutable struct stat st_ {};
  mutable Version version_;
  mutable bool pending_ = false;   // not opened yet
  mutable bool nonblock_ = false;  // O_NONBLOCK still to be cleared
  mutable bool moved_ = false;
  std::size_t pos_ = 0;  // the position in bytes_
  bool closed_ = false;
  LocalMemo* memo_ = nullptr;
  SmallFiles::Bytes bytes_;
};

}  // namespace tolmfile
