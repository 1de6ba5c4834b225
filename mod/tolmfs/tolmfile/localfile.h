// LocalFile and LocalEntryInfo: an open local file or directory and the
// entry information of a local path, as the file-system contract wants them.
//
// A LocalFile owns its descriptor (closed by Close or the destructor) and,
// once listed, a directory stream over a duplicate of it. Errors name the
// operation and the local path ("read /srv/web/a: is a directory").
//
// A LocalFile may be written aside: its descriptor is an unnamed file in the
// path's folder, and Close gives it the path (see Placement). Until then the
// path keeps what it held; Discard, or destruction without Close, drops the
// unnamed file and leaves the path as it was.
//
// A LocalFile opened read-only knows the entry it was opened as and its
// version (version.h), so its Stat asks nothing more of the disk, and what
// is remembered of its content is remembered for that version. It may come
// from the request's memo (readmemo.h): a descriptor another file of the
// same request gave back, or none yet, opened at its first read, when the
// request's own Stat showed a version that opened before; should the path
// hold another file by then, the file becomes that one, entry and version
// alike. One made from a small file's kept bytes (smallfiles.h) reads
// them and opens nothing. Given a memo, its Close gives the descriptor
// back to it instead of closing it.
//
// Thread safety: a LocalFile belongs to one request; LocalEntryInfo is
// immutable and may be shared freely.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "mod/tolmfs/tolmfile/readmemo.h"
#include "mod/tolmfs/tolmfile/smallfiles.h"
#include "mod/tolmfs/tolmfile/version.h"
#include "mod/tolmfs/typedef.h"

namespace tolmfile {

using tolmfs::DavFile;
using tolmfs::EntryInfo;
using tolmfs::EntryInfoPtr;
using tolmfs::Error;
using tolmfs::FileMode;

// The mode word for a stat result: ModeDir for a directory plus the nine
// permission bits; other file types carry their permission bits only.
FileMode ModeFromStat(const struct stat& st);

class LocalEntryInfo : public EntryInfo {
 public:
  LocalEntryInfo(std::string name, const struct stat& st);

  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  FileMode Mode() const override { return mode_; }
  tolmfs::Time ModTime() const override { return modTime_; }
  bool IsDir() const override { return (mode_ & tolmfs::ModeDir) != 0; }
  const tolmfs::StatData* Sys() const override { return &sys_; }

 private:
  std::string name_;
  int64_t size_;
  FileMode mode_;
  tolmfs::Time modTime_;
  tolmfs::StatData sys_;
};

// A name in target's folder for a file on its way to target: hidden (a
// leading "."), tagged ".<target's name>.tolmfs-<tag>-<random>", and short
// enough for the system's limit on one name whatever target's length.
std::string HiddenNameBeside(const std::string& target, std::string_view tag);

// How a file written aside reaches its path when it is closed.
struct Placement {
  enum class Kind {
    kInPlace,          // opened on the path itself: nothing to do
    kCreate,           // the path was free: link the file there, or replace
                       // what has appeared there since
    kCreateExclusive,  // the same, but something at the path is AlreadyExists
    kReplace,          // link to a hidden name beside the path, then rename
                       // it over the path
  };
  Kind kind = Kind::kInPlace;
  // The rename of kReplace (the system-call seam's).
  std::function<int(const char* oldPath, const char* newPath)> rename;
  // Where the file is put: the name a symbolic link at the path leads to,
  // or empty for the path itself.
  std::string at;
};

class LocalFile : public DavFile {
 public:
  // Takes ownership of fd, opened on localPath, or, for a placement other
  // than kInPlace, an unnamed file (O_TMPFILE) in localPath's folder.
  LocalFile(int fd, std::string localPath, Placement placement = {});
  // Read-only, opened as st shows, version v: fd (-1: opened non-blocking
  // at the first use), nonblock when fd is a regular file still opened
  // non-blocking, moved when its position is no longer at the start. memo
  // may be null.
  LocalFile(int fd, std::string localPath, const struct stat& st, const Version& v, bool nonblock,
            bool moved, LocalMemo* memo);
  // Read-only, the content of version v in memory (SmallFiles); reads are
  // served from it, and nothing is opened unless the file is listed or
  // written.
  LocalFile(std::string localPath, const struct stat& st, const Version& v, SmallFiles::Bytes bytes,
            LocalMemo* memo);
  ~LocalFile() override;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Closes the descriptor. A file written aside is first put in place
  // (unless discarded): on success the path (or the name its link leads
  // to) holds exactly what was written; on failure ("link path: reason",
  // "rename path: reason", naming where it was to go; AlreadyExists for
  // kCreateExclusive when something appeared at the path) it keeps what it
  // held and no temporary name is left behind.
  Error Close() override;
  std::size_t Read(std::span<char> buf, Error* err) override;
  int64_t Seek(int64_t offset, int whence, Error* err) override;
  // Lists the directory in the operating system's order, without "." and
  // "..". count <= 0 returns every remaining entry; count > 0 at most count
  // entries, and the next call continues where this one stopped (an empty
  // list once everything was returned). Entries follow symbolic links; a
  // dangling link is reported as the link itself.
  std::vector<EntryInfoPtr> Readdir(int count, Error* err) override;
  // The names alone. Only the first entry is looked up, since looking up
  // one fails as looking up any would (the folder's search permission).
  std::vector<std::string> ReaddirNames(Error* err) override;
  EntryInfoPtr Stat(Error* err) override;
  // Writes the whole buffer unless the system fails.
  std::size_t Write(std::span<const char> buf, Error* err) override;
  // -1 for a file read from memory. The caller may move the position.
  int Fd() const override;
  // A small read-only file's whole content: the bytes kept from an earlier
  // read, or read now (and kept) when the file may be kept.
  bool Content(std::string_view* bytes) override;
  // The sniffed type remembered for this file's version (typememo.h).
  bool KnownType(std::string* type) override;
  void SniffedType(std::string_view type) override;
  // For a file written aside: Close will only drop it. Otherwise nothing.
  void Discard() override { discarded_ = true; }
  // futimens on the descriptor (opened if still pending); "utimes path:
  // reason" on failure.
  Error SetModTime(tolmfs::Time t) override;

 private:
  Error putInPlace();
  // The descriptor, opened if still pending and made blocking if it is a
  // regular file; -1 with *err set when the open fails.
  int ready(Error* err) const;
  // The directory stream over a duplicate of the descriptor.
  bool openStream(Error* err);
  // The stream's next entry other than "." and ".."; nullptr at the end
  // or, with *err set, on a failure.
  struct dirent* nextEntry(Error* err);

  mutable int fd_;
  DIR* dir_ = nullptr;
  std::string path_;
  Placement placement_;
  bool discarded_ = false;
  // Read-only files only: the entry as opened, and its version (both
  // replaced when a pending open finds another file).
  bool hasStat_ = false;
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
