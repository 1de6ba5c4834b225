/*
 * Puts planned failures in front of another file system. Each file system operation first goes
 * through Enter, which records the call and returns an error if a rule or the counted failure
 * applies; the wrapped one is reached only when that error is empty. OpenFile wraps the file it
 * gets in a FaultFile, whose operations go through the same Enter, so both kinds of call share one
 * sequence. A mutex guards that record, but rules are read without it and must be in place before
 * use.
 */
#include "tests/support/faultfs.h"

#include <cerrno>

#include "mod/tolmfs/fastpaths.h"
#include "platform/path/path.h"

namespace testing_support {

namespace {

using platform::Error;
using Op = FaultFS::Op;

// Owns the wrapped file but only refers to the FaultFS, which must outlive it. The path stays the
// one given at opening, so rules go on matching that name after a rename.
class FaultFile : public tolmfs::DavFile, public tolmfs::FastPaths {
 public:
  FaultFile(FaultFS& fs, tolmfs::DavFilePtr inner, std::string path, int id,
            tolmfs::OpenFlags flags)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)), id_(id), flags_(flags) {}
  Error Close() override {
    if (Error err = enter(Op::Close)) return err;
    return inner_->Close();
  }
  std::size_t Read(std::span<char> buf, Error* err) override {
    // The assignment also empties *err when nothing is to fail, so the wrapped call starts without
    // an old error.
    if ((*err = enter(Op::Read))) return 0;
    return inner_->Read(buf, err);
  }
  int64_t Seek(int64_t offset, int whence, Error* err) override {
    if ((*err = enter(Op::Seek))) return 0;
    return inner_->Seek(offset, whence, err);
  }
  std::vector<tolmfs::EntryInfoPtr> Readdir(int count, Error* err) override {
    if ((*err = enter(Op::Readdir))) return {};
    return inner_->Readdir(count, err);
  }
  // A listing of names only is a listing: it fails as Readdir does.
  bool ReaddirNames(std::vector<std::string>* names, Error* err) override {
    names->clear();
    if ((*err = enter(Op::Readdir))) return true;
    *names = tolmfs::ReaddirNames(*inner_, err);
    return true;
  }
  tolmfs::EntryInfoPtr Stat(Error* err) override {
    if ((*err = enter(Op::FileStat))) return nullptr;
    return inner_->Stat(err);
  }
  std::size_t Write(std::span<const char> buf, Error* err) override {
    if ((*err = enter(Op::Write))) return 0;
    return inner_->Write(buf, err);
  }
  int Fd() const override {
    // Find, unlike Enter, records nothing, so asking for a descriptor does not shift the numbers
    // FailCall goes by.
    if (fs_.Find(Op::Read, path_) || fs_.Find(Op::Write, path_)) return -1;
    return tolmfs::FdOf(*inner_);
  }
  // Passed on without Enter: no rule can fail it and Calls() does not show it.
  void Discard() override { inner_->Discard(); }
  FastPaths* Fast() override { return this; }

 private:
  Error enter(Op op) { return fs_.Enter({op, path_, "", id_, flags_}); }

  FaultFS& fs_;
  tolmfs::DavFilePtr inner_;
  std::string path_;
  int id_;
  tolmfs::OpenFlags flags_;
};

}  // namespace

void FaultFS::Fail(Op op, std::string_view p, Error err) {
  rules_.push_back({op, path::Clean(p), std::move(err)});
}

void FaultFS::FailEvery(Op op, Error err) {
  rules_.push_back({op, "", std::move(err), true});
}

void FaultFS::FailCall(std::size_t n, int errnum) {
  // n counts from the first call ever recorded, not from here: after two calls, 3 hits the next
  // one.
  failAt_ = n;
  failErrno_ = errnum;
}

Error FaultFS::Denied(std::string_view op, std::string_view p) {
  return Error::FromErrno(op, p, EACCES);
}

Error FaultFS::IOError(std::string_view op, std::string_view p) {
  return Error::FromErrno(op, p, EIO);
}

std::string_view FaultFS::OpWord(Op op) {
  switch (op) {
    case Op::Stat:
    case Op::FileStat:
      return "stat";
    case Op::OpenFile:
      return "open";
    case Op::Read:
      return "read";
    case Op::Readdir:
      return "readdirent";
    case Op::Seek:
      return "seek";
    case Op::Mkdir:
      return "mkdir";
    case Op::RemoveAll:
      return "remove";
    case Op::Rename:
    case Op::Replace:
      return "rename";
    case Op::Write:
      return "write";
    case Op::Close:
      return "close";
  }
  return "op";
}

Error FaultFS::Find(Op op, std::string_view p) const {
  std::string clean = path::Clean(p);
  // The first match in the order of adding wins, so a Fail added before a FailEvery for the same
  // operation decides for its path. For Rename and Replace only the old name is compared.
  for (const Rule& r : rules_)
    if (r.op == op && (r.everyPath || r.path == clean)) return r.err;
  return {};
}

Error FaultFS::Enter(Call call) {
  call.path = path::Clean(call.path);
  // Stays empty for operations on one path, since the form of the error below is chosen by it.
  if (!call.newPath.empty()) call.newPath = path::Clean(call.newPath);
  Error err = Find(call.op, call.path);
  std::lock_guard lock(mu_);
  calls_.push_back(call);
  // The call is already in the list, so the size is its 1-based number; it is at least 1, so a
  // failAt_ of 0 never matches. The counted error takes the place of a rule's.
  if (calls_.size() == failAt_) {
    err = !call.newPath.empty()
              ? Error::FromErrno2(OpWord(call.op), call.path, call.newPath, failErrno_)
              : Error::FromErrno(OpWord(call.op), call.path, failErrno_);
    injected_ = err;
  }
  return err;
}

std::vector<FaultFS::Call> FaultFS::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Error FaultFS::Injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

Error FaultFS::Mkdir(const tolmfs::RequestContext& ctx, std::string_view name,
                     tolmfs::FileMode perm) {
  if (Error err = Enter({Op::Mkdir, std::string(name)})) return err;
  return inner_.Mkdir(ctx, name, perm);
}

tolmfs::DavFilePtr FaultFS::OpenFile(const tolmfs::RequestContext& ctx, std::string_view name,
                                     tolmfs::OpenFlags flag, tolmfs::FileMode perm, Error* err) {
  int id;
  {
    // This lock must end before Enter, which takes the same non-recursive mutex. A failed open
    // uses up its number too.
    std::lock_guard lock(mu_);
    id = ++opened_;
  }
  if ((*err = Enter({Op::OpenFile, std::string(name), "", id, flag}))) return nullptr;
  tolmfs::DavFilePtr f = inner_.OpenFile(ctx, name, flag, perm, err);
  if (*err || !f) return f;
  return std::make_unique<FaultFile>(*this, std::move(f), std::string(name), id, flag);
}

Error FaultFS::RemoveAll(const tolmfs::RequestContext& ctx, std::string_view name) {
  if (Error err = Enter({Op::RemoveAll, std::string(name)})) return err;
  return inner_.RemoveAll(ctx, name);
}

Error FaultFS::Rename(const tolmfs::RequestContext& ctx, std::string_view oldName,
                      std::string_view newName) {
  if (Error err = Enter({Op::Rename, std::string(oldName), std::string(newName)})) return err;
  return inner_.Rename(ctx, oldName, newName);
}

Error FaultFS::Replace(const tolmfs::RequestContext& ctx, std::string_view oldName,
                       std::string_view newName, Error* leftover) {
  *leftover = {};
  if (Error err = Enter({Op::Replace, std::string(oldName), std::string(newName)})) return err;
  Error err = inner_.Replace(ctx, oldName, newName, leftover);
  // A leftover is reported only beside success; a failed Replace keeps what the wrapped file
  // system reported.
  if (!err && leftover_) *leftover = leftover_;
  return err;
}

tolmfs::EntryInfoPtr FaultFS::Stat(const tolmfs::RequestContext& ctx, std::string_view name,
                                   Error* err) {
  if ((*err = Enter({Op::Stat, std::string(name)}))) return nullptr;
  return inner_.Stat(ctx, name, err);
}

}  // namespace testing_support
