// The file-system contract that the WebDAV endpoint works on.
//
// A FlowRouter serves six operations on slash-separated names; it hands out
// DavFile objects (open files and directories) and EntryInfo records. The
// share's RootRouter and every folder router (RouterDir) implement it, as do
// the in-memory and fault-injecting file systems of the tests.
//
// Errors: every operation returns an Error that is empty on success. The
// kinds NotFound, AlreadyExists and InvalidArgument are compared by identity
// with Is(err, NotFound), also when the local-folder file system wrapped an
// operating-system failure as "op path: reason".
//
// This is all a file system must do. What it may offer besides, so that
// its callers ask less of it (names-only listings, descriptors, content in
// memory, remembered types, whether its trace is kept, kept ways to a
// name, a memo per request), is in fastpaths.h, reached through Fast();
// a file system that offers none of it is served the same.
//
// Thread safety: FlowRouter implementations are shared by all requests and
// must be safe for concurrent calls. A DavFile belongs to the one request
// that opened it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace tolmfs {

using platform::Error;
using platform::Is;
using platform::Time;

// The error kinds of the contract.
inline const platform::Kind& NotFound = platform::kNotExist;        // "file does not exist"
inline const platform::Kind& AlreadyExists = platform::kExist;      // "file already exists"
inline const platform::Kind& InvalidArgument = platform::kInvalid;  // "invalid argument"

// The mode word: bit 31 marks a directory, the low 9 bits are permissions.
using FileMode = uint32_t;
inline constexpr FileMode ModeDir = 0x80000000u;
inline constexpr FileMode ModePerm = 0777u;

// Open flags are the host's: O_RDONLY, O_RDWR, O_WRONLY, O_CREAT, O_TRUNC,
// O_EXCL, O_APPEND, passed on unchanged.
using OpenFlags = int;

// The request's scope (fastpaths.h), in which a file system may remember
// things while the request runs, and the optional hooks of an open file
// and of a file system.
struct RequestScope;
class FastPaths;
class FastRouter;

// Per-request value passed first to every operation and passed on
// unchanged. `scope` may be null: then nothing is remembered for the
// request, and a reload of the registry may be seen between two of its
// operations.
struct RequestContext {
  const void* request = nullptr;
  RequestScope* scope = nullptr;
};

// The platform data an entry may carry (EntryInfo::Sys): the stat result of
// a local file. Device and inode give the PROPFIND walk its loop check.
struct StatData {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// What one entry is, as a Stat or a listing found it. Immutable: share it
// freely between threads.
class EntryInfo {
 public:
  virtual ~EntryInfo() = default;
  virtual std::string Name() const = 0;  // base name of the entry ("/" for the share root)
  virtual int64_t Size() const = 0;      // bytes; 0 for what has no content
  virtual FileMode Mode() const = 0;
  virtual Time ModTime() const = 0;
  virtual bool IsDir() const = 0;           // agrees with Mode() & ModeDir
  virtual const StatData* Sys() const = 0;  // nullptr when there is none
};

using EntryInfoPtr = std::shared_ptr<const EntryInfo>;

// An open file or directory. It belongs to the one request that opened it
// and is used by one thread at a time. Every operation reports its failure
// in *err (or its result) as "op path: reason" for an operating-system
// failure, with the kind of the error number kept.
class DavFile {
 public:
  virtual ~DavFile() = default;
  // Releases the file; for a file written aside (see FlowRouter::OpenFile)
  // puts it in place first. Success: the content is at the path. Errors:
  // AlreadyExists when O_EXCL was given and something appeared at the path;
  // any failure of putting it in place, after which the path holds what it
  // held before. Called once; later operations fail.
  virtual Error Close() = 0;
  // Reads up to buf.size() bytes from the current position. Returns the
  // count; 0 with no error at the end. A directory fails ("is a
  // directory").
  virtual std::size_t Read(std::span<char> buf, Error* err) = 0;
  // whence: SEEK_SET, SEEK_CUR, SEEK_END. Returns the new position; fails
  // on a file that cannot seek (a pipe) and for a negative position.
  virtual int64_t Seek(int64_t offset, int whence, Error* err) = 0;
  // Lists a directory in the file system's order, never "." or "..".
  // count <= 0: every remaining entry; otherwise at most count, the next
  // call going on where this one stopped (an empty list at the end). A file
  // fails ("not a directory"). Success never holds a null entry.
  virtual std::vector<EntryInfoPtr> Readdir(int count, Error* err) = 0;
  // The open file's entry. Success: non-null.
  virtual EntryInfoPtr Stat(Error* err) = 0;
  // Writes at the current position and returns the count written, which is
  // less than buf.size() only with an error set or when the file accepts no
  // bytes (the share root: 0, no error). A file opened read-only fails.
  virtual std::size_t Write(std::span<const char> buf, Error* err) = 0;
  // Gives up what was written through this file. For a file that is put in
  // place only when it is closed (see FlowRouter::OpenFile) the path keeps
  // what it held before the open, and Close then changes nothing there.
  // Files without that capability ignore the call.
  virtual void Discard() {}
  // Sets the modification time to t, leaving the access time; a later
  // Stat reports it. Errors: a refused permission (only the owner may set
  // a time other than now), "operation not supported" where the file
  // system keeps no times of its own (the default).
  virtual Error SetModTime(Time t) {
    (void)t;
    return Error::New("set modification time: operation not supported");
  }
  // The optional hooks this file offers (fastpaths.h); nullptr: none, and
  // every caller takes the long way.
  virtual FastPaths* Fast() { return nullptr; }
};

using DavFilePtr = std::unique_ptr<DavFile>;

// A file system on slash-separated names. Names are those a request gives
// (the root router's URL paths, a folder router's share paths); each file
// system cleans them lexically, so ".." never climbs above its root.
//
// Errors common to every operation: NotFound when the name or one of its
// parents is missing (ENOENT only: a name that runs through a file is
// another failure, "not a directory"); a refused permission ("permission
// denied", EACCES and EPERM); InvalidArgument for what the file system
// itself refuses to do (remove or rename its own root); any other
// operating-system failure as "op path: reason".
//
// Opened for writing with O_CREAT and O_TRUNC, a file system may write a
// file aside and put it in place at the path only when Close succeeds, so
// that no reader ever sees a half-written file and an interrupted write
// (DavFile::Discard) leaves the old content; the local-folder file system
// does. With O_EXCL as well, putting it in place fails with AlreadyExists
// when something has appeared at the path since the open.
//
// Thread safety: shared by all requests; every operation may be called
// from any number of threads at once.
class FlowRouter {
 public:
  virtual ~FlowRouter() = default;
  // Creates one directory with perm (before the umask). Errors: NotFound
  // for a missing parent; AlreadyExists when anything exists at name.
  virtual Error Mkdir(const RequestContext& ctx, std::string_view name, FileMode perm) = 0;
  // Opens name with the host's flags (perm when creating). Success: a
  // non-null file that the caller closes. Errors: NotFound (missing, or a
  // missing parent with O_CREAT); AlreadyExists with O_CREAT|O_EXCL on an
  // existing name; opening a directory for writing fails ("is a
  // directory").
  virtual DavFilePtr OpenFile(const RequestContext& ctx, std::string_view name, OpenFlags flag,
                              FileMode perm, Error* err) = 0;
  // Removes name and everything below it, never following a link. A
  // missing name is success for a folder router, NotFound for a root
  // folder that is not registered. When something cannot be removed, the
  // rest is removed and the first failure returned. The root:
  // InvalidArgument.
  virtual Error RemoveAll(const RequestContext& ctx, std::string_view name) = 0;
  // Renames oldName to newName, replacing a file at newName; a directory
  // at newName: AlreadyExists. NotFound for a missing source or a missing
  // parent of newName. The root on either side: InvalidArgument. Between
  // root folders on different file systems the root router copies the
  // tree and removes the source only once the copy is in place.
  virtual Error Rename(const RequestContext& ctx, std::string_view oldName,
                       std::string_view newName) = 0;
  // Renames oldName to newName whatever newName holds (a file, a link, a
  // directory with everything below it), in one step: newName holds at
  // every instant either what it held or what oldName held, and what it
  // held is removed only then. A missing newName: as Rename. Between root
  // folders on different file systems a copy is made beside newName and
  // put in place, then the source removed, as Rename does. Errors are
  // Rename's but AlreadyExists, and any failure before oldName is in place
  // leaves both names as they were. What newName held that cannot be
  // removed afterwards stays under a hidden name beside it: the call
  // succeeds and *leftover gets the first failure (else it is emptied).
  // Traced as Rename.
  virtual Error Replace(const RequestContext& ctx, std::string_view oldName,
                        std::string_view newName, Error* leftover) = 0;
  // The entry at name, links followed. Success: non-null.
  virtual EntryInfoPtr Stat(const RequestContext& ctx, std::string_view name, Error* err) = 0;
  // The optional hooks this file system offers (fastpaths.h); nullptr:
  // none, and every caller takes the long way.
  virtual FastRouter* Fast() { return nullptr; }
};

}  // namespace tolmfs
