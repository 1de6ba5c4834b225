#include "tests/support/faultfs.h"

#include <cerrno>

#include "platform/path/path.h"

namespace testing_support {

namespace {

using platform::Error;
using Op = FaultFS::Op;

class FaultFile : public tolmfs::DavFile {
 public:
  FaultFile(const FaultFS& fs, tolmfs::DavFilePtr inner, std::string path)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}
  Error Close() override { return inner_->Close(); }
  std::size_t Read(std::span<char> buf, Error* err) override {
    if ((*err = fs_.Find(Op::Read, path_))) return 0;
    return inner_->Read(buf, err);
  }
  int64_t Seek(int64_t offset, int whence, Error* err) override {
    if ((*err = fs_.Find(Op::Seek, path_))) return 0;
    return inner_->Seek(offset, whence, err);
  }
  std::vector<tolmfs::EntryInfoPtr> Readdir(int count, Error* err) override {
    if ((*err = fs_.Find(Op::Readdir, path_))) return {};
    return inner_->Readdir(count, err);
  }
  tolmfs::EntryInfoPtr Stat(Error* err) override {
    if ((*err = fs_.Find(Op::FileStat, path_))) return nullptr;
    return inner_->Stat(err);
  }
  std::size_t Write(std::span<const char> buf, Error* err) override {
    return inner_->Write(buf, err);
  }
  int Fd() const override { return inner_->Fd(); }

 private:
  const FaultFS& fs_;
  tolmfs::DavFilePtr inner_;
  std::string path_;
};

}  // namespace

void FaultFS::Fail(Op op, std::string_view p, Error err) {
  rules_.push_back({op, path::Clean(p), std::move(err)});
}

Error FaultFS::Denied(std::string_view op, std::string_view p) {
  return Error::FromErrno(op, p, EACCES);
}

Error FaultFS::IOError(std::string_view op, std::string_view p) {
  return Error::FromErrno(op, p, EIO);
}

Error FaultFS::Find(Op op, std::string_view p) const {
  std::string clean = path::Clean(p);
  for (const Rule& r : rules_)
    if (r.op == op && r.path == clean) return r.err;
  return {};
}

Error FaultFS::Mkdir(const tolmfs::RequestContext& ctx, std::string_view name,
                     tolmfs::FileMode perm) {
  if (Error err = Find(Op::Mkdir, name)) return err;
  return inner_.Mkdir(ctx, name, perm);
}

tolmfs::DavFilePtr FaultFS::OpenFile(const tolmfs::RequestContext& ctx, std::string_view name,
                                     tolmfs::OpenFlags flag, tolmfs::FileMode perm, Error* err) {
  if ((*err = Find(Op::OpenFile, name))) return nullptr;
  tolmfs::DavFilePtr f = inner_.OpenFile(ctx, name, flag, perm, err);
  if (*err || !f) return f;
  return std::make_unique<FaultFile>(*this, std::move(f), std::string(name));
}

Error FaultFS::RemoveAll(const tolmfs::RequestContext& ctx, std::string_view name) {
  if (Error err = Find(Op::RemoveAll, name)) return err;
  return inner_.RemoveAll(ctx, name);
}

Error FaultFS::Rename(const tolmfs::RequestContext& ctx, std::string_view oldName,
                      std::string_view newName) {
  if (Error err = Find(Op::Rename, oldName)) return err;
  return inner_.Rename(ctx, oldName, newName);
}

tolmfs::EntryInfoPtr FaultFS::Stat(const tolmfs::RequestContext& ctx, std::string_view name,
                                   Error* err) {
  if ((*err = Find(Op::Stat, name))) return nullptr;
  return inner_.Stat(ctx, name, err);
}

}  // namespace testing_support
