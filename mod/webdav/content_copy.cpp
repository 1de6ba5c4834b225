#include "mod/webdav/content_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "mod/tolmfs/fastpaths.h"
#include "mod/webdav/texts.h"
#include "platform/base/cooperate.h"

namespace webdav {

namespace {

// How much one offloaded kernel copy moves: big enough to amortise the
// hand-over, small enough that the pool's threads turn over.
constexpr std::size_t kKernelPiece = 8 << 20;
// Below this a copy costs less than handing it to another thread.
constexpr off_t kOffloadAbove = 1 << 20;

platform::Error writeAll(tolmfs::DavFile& dst, std::span<const char> data) {
  platform::Error err;
  std::size_t n = dst.Write(data, &err);
  if (err) return err;
  if (n != data.size()) return platform::Error::New(std::string(text::kShortWrite));
  return {};
}

template <typename ReadFn>
platform::Error copyThroughBuffer(ReadFn read, tolmfs::DavFile& dst, std::size_t room) {
  // Not zeroed: pages that a slowly coming body never fills are never touched.
  auto buf = std::make_unique_for_overwrite<char[]>(room);
  for (;;) {
    platform::Error err;
    std::size_t n = read(std::span<char>(buf.get(), room), &err);
    if (n > 0) {
      if (platform::Error werr = writeAll(dst, {buf.get(), n})) return werr;
    }
    if (err) return err;
    if (n == 0) return {};
    platform::Pace();
  }
}

// Between two local regular files the kernel copies (and may share
// blocks); false when it cannot, before anything was copied.
bool kernelCopy(int in, int out, platform::Error* err) {
  struct stat st;
  if (in < 0 || out < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bool first = true;
  const bool offload = st.st_size > kOffloadAbove;
  for (;;) {
    ssize_t n = 0;
    int errnum = 0;
    auto piece = [&] {
      n = copy_file_range(in, nullptr, out, nullptr, kKernelPiece, 0);
      errnum = n < 0 ? errno : 0;
    };
    if (offload) {
      platform::Offload(piece);
    } else {
      piece();
    }
    if (n < 0) {
      if (first && (errnum == EXDEV || errnum == EINVAL || errnum == ENOSYS ||
                    errnum == EOPNOTSUPP || errnum == EBADF))
        return false;
      *err = platform::Error::New("copy_file_range: " + platform::Error::Reason(errnum));
      return true;
    }
    if (n == 0) return true;
    first = false;
    platform::Pace();
  }
}

}  // namespace

platform::Error CopyBody(http::Request& r, tolmfs::DavFile& dst) {
  // A body of known length needs no more room than it has.
  const std::size_t room = r.contentLength >= 0
                               ? std::size_t(std::clamp<int64_t>(r.contentLength, 1, kCopyBuffer))
                               : kCopyBuffer;
  return copyThroughBuffer([&](std::span<char> b, platform::Error* e) { return r.Read(b, e); }, dst,
                           room);
}

platform::Error CopyContent(tolmfs::DavFile& src, tolmfs::DavFile& dst) {
  platform::Error err;
  if (kernelCopy(tolmfs::FdOf(src), tolmfs::FdOf(dst), &err)) return err;
  return copyThroughBuffer([&](std::span<char> b, platform::Error* e) { return src.Read(b, e); },
                           dst, kCopyBuffer);
}

}  // namespace webdav
