// The file-system contract that the WebDAV endpoint works on.
//
// A FlowRouter serves five operations on slash-separated names; it hands out
// DavFile objects (open files and directories) and EntryInfo records. The
// share's RootRouter and every folder router (RouterDir) implement it, as do
// the in-memory and fault-injecting file systems of the tests.
//
// Errors: every operation returns an Error that is empty on success. The
// kinds NotFound, AlreadyExists and InvalidArgument are compared by identity
// with Is(err, NotFound), also when the local-folder file system wrapped an
// operating-system failure as "op path: reason".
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

// Per-request value passed first to every operation and passed on
// unchanged. Nothing in the file systems reads it.
struct RequestContext {
  const void* request = nullptr;
};

// The platform data an entry may carry (EntryInfo::Sys): the stat result of
// a local file, which gives the PROPFIND walk device and inode.
struct StatData {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

class EntryInfo {
 public:
  virtual ~EntryInfo() = default;
  virtual std::string Name() const = 0;  // base name of the entry
  virtual int64_t Size() const = 0;
  virtual FileMode Mode() const = 0;
  virtual Time ModTime() const = 0;
  virtual bool IsDir() const = 0;           // agrees with Mode() & ModeDir
  virtual const StatData* Sys() const = 0;  // nullptr when there is none
};

using EntryInfoPtr = std::shared_ptr<const EntryInfo>;

class DavFile {
 public:
  virtual ~DavFile() = default;
  virtual Error Close() = 0;
  // Reads up to buf.size() bytes; 0 bytes and no error at the end.
  virtual std::size_t Read(std::span<char> buf, Error* err) = 0;
  // whence: SEEK_SET, SEEK_CUR, SEEK_END. Returns the new position.
  virtual int64_t Seek(int64_t offset, int whence, Error* err) = 0;
  // count <= 0: every entry; otherwise at most count entries.
  virtual std::vector<EntryInfoPtr> Readdir(int count, Error* err) = 0;
  virtual EntryInfoPtr Stat(Error* err) = 0;
  virtual std::size_t Write(std::span<const char> buf, Error* err) = 0;
  // The descriptor of a local file, opened with the flags OpenFile was
  // given, for zero-copy transfers (sendfile, copy_file_range); -1 when the
  // file is not a local file. Not part of the operations a client can
  // observe.
  virtual int Fd() const { return -1; }
  // Gives up what was written through this file. For a file that is put in
  // place only when it is closed (see FlowRouter::OpenFile) the path keeps
  // what it held before the open, and Close then changes nothing there.
  // Files without that capability ignore the call.
  virtual void Discard() {}
};

using DavFilePtr = std::unique_ptr<DavFile>;

// Opened for writing with O_CREAT and O_TRUNC, a file system may write a
// file aside and put it in place at the path only when Close succeeds, so
// that no reader ever sees a half-written file and an interrupted write
// (DavFile::Discard) leaves the old content; the local-folder file system
// does. With O_EXCL as well, putting it in place fails with AlreadyExists
// when something has appeared at the path since the open.
class FlowRouter {
 public:
  virtual ~FlowRouter() = default;
  virtual Error Mkdir(const RequestContext& ctx, std::string_view name, FileMode perm) = 0;
  virtual DavFilePtr OpenFile(const RequestContext& ctx, std::string_view name, OpenFlags flag,
                              FileMode perm, Error* err) = 0;
  virtual Error RemoveAll(const RequestContext& ctx, std::string_view name) = 0;
  virtual Error Rename(const RequestContext& ctx, std::string_view oldName,
                       std::string_view newName) = 0;
  virtual EntryInfoPtr Stat(const RequestContext& ctx, std::string_view name, Error* err) = 0;
};

}  // namespace tolmfs
