#include "mod/tolmfs/tolmfile/version.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tolmfile {

namespace {

constexpr const char* kMemosVariable = "TOLMFS_MEMOS";

std::atomic<void (*)(struct stat*)> gAdjust{nullptr};

int adjusted(int rc, struct stat* st) {
  if (rc == 0) {
    if (auto adjust = gAdjust.load(std::memory_order_relaxed)) adjust(st);
  }
  return rc;
}

int64_t nanos(const struct timespec& ts) {
  return int64_t(ts.tv_sec) * 1000000000 + int64_t(ts.tv_nsec);
}

}  // namespace

int64_t ClockSec() {
  // The coarse clock lags the file system's stamps by a tick at most, which
  // only makes a version settle later.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return int64_t(ts.tv_sec);
}

bool MemosOn() {
  static const bool on = [] {
    const char* v = std::getenv(kMemosVariable);
    return v == nullptr || std::strcmp(v, "off") != 0;
  }();
  return on;
}

int StatPath(const char* path, struct stat* st) {
  return adjusted(::stat(path, st), st);
}

int StatFd(int fd, struct stat* st) {
  return adjusted(::fstat(fd, st), st);
}

int StatAt(int dirfd, const char* name, struct stat* st, int flags) {
  return adjusted(::fstatat(dirfd, name, st, flags), st);
}

void SetStatAdjustForTests(void (*adjust)(struct stat*)) {
  gAdjust.store(adjust, std::memory_order_relaxed);
}

Version::Version(const struct stat& st, int64_t clockSec)
    : words_{uint64_t(st.st_dev),
             uint64_t(st.st_ino),
             uint64_t(int64_t(st.st_size)),
             uint64_t(nanos(st.st_mtim)),
             uint64_t(nanos(st.st_ctim)),
             uint64_t(uint32_t(st.st_mode)) << 32 | uint32_t(st.st_uid),
             uint64_t(uint32_t(st.st_gid)) << 1 | 1},
      known_(true),
      // A time in the future (set by hand, or a clock set back) never
      // settles.
      settled_(std::max(int64_t(st.st_ctim.tv_sec), int64_t(st.st_mtim.tv_sec)) + kSettleSeconds <=
               clockSec) {}

}  // namespace tolmfile
