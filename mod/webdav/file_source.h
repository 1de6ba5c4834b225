// DavFileSource: an open DavFile seen as the static-content responder's
// source. The descriptor of a local file passes through, so its bytes go
// out with sendfile.
//
// Thread safety: as the DavFile it wraps (one request).
#pragma once

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/typedef.h"
#include "platform/static/content.h"

namespace webdav {

class DavFileSource : public http::ContentSource {
 public:
  // size: the file's size as its Stat reported it.
  DavFileSource(tolmfs::DavFile& file, int64_t size) : file_(file), size_(size) {}
  // What the file system remembers of the file's type, for its content.
  bool KnownType(std::string* type) override { return tolmfs::KnownTypeOf(file_, type); }
  void SniffedType(std::string_view type) override { tolmfs::TellSniffedType(file_, type); }
  std::size_t Read(std::span<char> buf, platform::Error* err) override {
    return file_.Read(buf, err);
  }
  int64_t Seek(int64_t offset, int whence, platform::Error* err) override {
    return file_.Seek(offset, whence, err);
  }
  int Fd() const override { return tolmfs::FdOf(file_); }
  bool View(std::string_view* bytes) override { return tolmfs::ContentOf(file_, bytes); }
  int64_t Size(platform::Error*) override { return size_; }

 private:
  tolmfs::DavFile& file_;
  int64_t size_;
};

// Closes the file when the handling that opened it returns.
class FileCloser {
 public:
  explicit FileCloser(tolmfs::DavFilePtr& file) : file_(file) {}
  ~FileCloser() {
    if (file_) file_->Close();
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  tolmfs::DavFilePtr& file_;
};

}  // namespace webdav
