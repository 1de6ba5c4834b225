// FastPaths and FastRouter: what an open file and a file system may offer
// beyond the contract (typedef.h) so that their callers ask less of them.
// None of it is needed for a correct answer: a file system that offers
// nothing here serves every request the same, byte for byte, only with
// more work.
//
// A DavFile offers its hooks by returning itself (or a companion) from
// DavFile::Fast(), a FlowRouter its own from FlowRouter::Fast(); the
// default is nullptr, and every hook then has the long way written beside
// it below. Callers go through the free functions at the end where there
// is one, which take the long way themselves when a hook is absent. A hook
// may also decline one call (false, -1), with the same meaning.
//
// Rules for every file hook: it is asked only of an open file, by the
// request that opened it, between the open and Close; it never changes
// what a later contract operation of the same file reports, except as its
// own rule says; and what it answers stands for the content the file's
// reads would give at that moment, never for an older version of it.
//
// Also here: the request's scope, in which a file system may remember
// things while one request runs (RequestMemo).
//
// Thread safety: a file's hooks as the DavFile that offers them (one
// request); a file system's as the file system (any number of threads).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mod/tolmfs/typedef.h"

namespace logx {
class LineSink;
}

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

class FastRouter {
 public:
  // Whether the calls write trace lines that are kept. false: nothing but
  // those lines would tell a second open of a name from the first, so a
  // caller that has just opened a name and taken its Stat may use that
  // result again instead of opening the name once more. Absent: true.
  virtual bool Traced() const { return true; }

  // A kept way: the part of a read-only OpenFile (flag O_RDONLY) and of a
  // Stat of one name that is text work alone (cleaning the name, making
  // the local path and the trace lines), made once so that a caller may
  // keep it for the name and take it again. The root router keeps one per
  // thread for the folder routers of its root folders.
  struct Way {
    std::string openLines;  // what OpenFile writes before it reaches the disk
    std::string statLines;  // what Stat writes before it reaches the disk
    std::string localPath;  // where both go
  };
  // Makes the way of name. Each line ends in '\n' and holds no other
  // control character (so that LineSink::ControlFreeLines may take it); with
  // traced false the lines are left empty, for a sink that discards them.
  // Reads nothing from the disk, so a way stays right for as long as this
  // file system serves; it never depends on the request either. false: no
  // way for this name (the name cannot be made a local path, or a line
  // would need escaping), and the caller calls OpenFile or Stat. Absent:
  // false.
  virtual bool WayOf(std::string_view name, bool traced, Way* way) const {
    (void)name;
    (void)traced;
    (void)way;
    return false;
  }
  // Whether this file system writes its trace lines to sink. A caller
  // writes a way's lines itself, with its own, so it takes a way only
  // while they go to the one sink. Absent: false.
  virtual bool TracesTo(const logx::LineSink& sink) const {
    (void)sink;
    return false;
  }
  // The rest of OpenFile(name, O_RDONLY) and of Stat(name), which write
  // nothing. REQUIRES: localPath is that of a Way this file system gave
  // for name, and the way's lines for the call have just been written (or
  // were not wanted). Together they do what the contract's call does.
  // Never asked when WayOf is absent.
  virtual DavFilePtr OpenRouted(const RequestContext& ctx, std::string localPath, Error* err) {
    (void)ctx;
    (void)localPath;
    *err = Error::Of(InvalidArgument);
    return nullptr;
  }
  virtual EntryInfoPtr StatRouted(const RequestContext& ctx, const std::string& localPath,
                                  Error* err) {
    (void)ctx;
    (void)localPath;
    *err = Error::Of(InvalidArgument);
    return nullptr;
  }

 protected:
  ~FastRouter() = default;  // not owned through this interface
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

inline bool TracedOf(FlowRouter& fs) {
  const FastRouter* fast = fs.Fast();
  return fast == nullptr || fast->Traced();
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
