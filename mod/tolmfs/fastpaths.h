// FastPaths: what a file system may offer beyond the contract (typedef.h)
// so that the protocol layer asks less of it. None of it is needed for a
// correct answer: a file system that offers nothing here serves every
// request the same, byte for byte, only with more work.
//
// A DavFile offers the hooks by returning itself (or a companion) from
// DavFile::Fast(); the default is nullptr, and every hook then has the
// long way written beside it below. Callers go through the free functions
// at the end, which take the long way themselves when a hook is absent.
// A hook may also decline one call (false, -1), with the same meaning.
//
// Rules for every hook: it is asked only of an open file, by the request
// that opened it, between the open and Close; it never changes what a
// later contract operation of the same file reports, except as its own
// rule says; and what it answers stands for the content the file's reads
// would give at that moment, never for an older version of it.
//
// Also here: the request's scope, in which a file system may remember
// things while one request runs (RequestMemo).
//
// Thread safety: as the DavFile that offers them (one request).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mod/tolmfs/typedef.h"

namespace tolmfs {

class FastPaths {
 public:
  // The names of every remaining entry, as Readdir(0) would list them,
  // without making their entries. Its failures are those of Readdir.
  // false: not offered; the caller lists with Readdir(0) and takes the
  // names.
  virtual bool ReaddirNames(std::vector<std::string>* names, Error* err) {
    (void)names;
    (void)err;
    return false;
  }
  // The descriptor of a local file, opened with the flags OpenFile was
  // given, for zero-copy transfers (sendfile, copy_file_range) and
  // questions to the system about the file (fstatvfs). The caller may move
  // its position and must not close it. -1: none; the caller reads and
  // writes through the file.
  virtual int Fd() const { return -1; }
  // The whole content, when the file holds it in memory (a small file read
  // before and unchanged since), valid until Close. false: the caller
  // reads it.
  virtual bool Content(std::string_view* bytes) {
    (void)bytes;
    return false;
  }
  // The content type sniffed from this very content before. false: the
  // caller sniffs it from the first bytes read.
  virtual bool KnownType(std::string* type) {
    (void)type;
    return false;
  }
  // The type the caller sniffed from the first bytes read through this
  // file since it was opened, so that the file system may remember it for
  // this content. Ignoring it is always right.
  virtual void SniffedType(std::string_view type) { (void)type; }

 protected:
  ~FastPaths() = default;  // not owned through this interface
};

// What a file system may remember while one request runs, so that what the
// request asks of the same file twice is asked of the disk once. Nothing in
// it outlives the request: a change that another process makes is seen by
// the next request.
class RequestMemo {
 public:
  virtual ~RequestMemo() = default;
};

// Owned by the one request it serves and destroyed when the request ends,
// after every file the request opened. A file system fills `local` on
// demand with its own memo.
struct RequestScope {
  std::unique_ptr<RequestMemo> local;
  // The version of the share's registry the request first looked up (0:
  // none yet), so that a reload while it runs changes nothing it sees.
  uint64_t registry = 0;
};

// The hooks as a caller uses them: each takes the long way when the file
// offers no hook or declines.

inline std::vector<std::string> ReaddirNames(DavFile& file, Error* err) {
  std::vector<std::string> names;
  if (FastPaths* fast = file.Fast(); fast != nullptr && fast->ReaddirNames(&names, err))
    return names;
  std::vector<EntryInfoPtr> entries = file.Readdir(0, err);
  names.reserve(entries.size());
  for (const EntryInfoPtr& e : entries) names.push_back(e->Name());
  return names;
}

inline int FdOf(DavFile& file) {
  const FastPaths* fast = file.Fast();
  return fast != nullptr ? fast->Fd() : -1;
}

inline bool ContentOf(DavFile& file, std::string_view* bytes) {
  FastPaths* fast = file.Fast();
  return fast != nullptr && fast->Content(bytes);
}

inline bool KnownTypeOf(DavFile& file, std::string* type) {
  FastPaths* fast = file.Fast();
  return fast != nullptr && fast->KnownType(type);
}

inline void TellSniffedType(DavFile& file, std::string_view type) {
  if (FastPaths* fast = file.Fast()) fast->SniffedType(type);
}

}  // namespace tolmfs
