// Version: one version of a local file's content as a stat shows it, the one
// notion that everything the local folders remember of a file stands on
// (the bytes of small files, the type sniffed from a file, that an open of
// it succeeded).
//
// A version is the file's device, inode, size, type and permission bits,
// owner, group, modification and change time. Any write, truncation,
// rename onto the name, chmod, chown or ACL change moves the change time,
// so two stats that show all of them alike show the same content, with
// one condition: the change time can only move if the file system's clock
// has moved past it. Within its granularity (a second on some file
// systems, a clock tick on others) a second change leaves every field as
// it was, and a new file may even reuse a freed inode with the same times.
// A version is therefore remembered only once it has settled: its change
// and modification times lie at least kSettleSeconds before the clock as
// read before the stat that showed it. Every change after that stat gets
// later times, so no other content can ever show the same version.
//
// This assumes that the file system stamps times from this machine's clock
// (a network file system whose server's clock runs behind breaks it), and
// does not cover writes through a shared memory mapping, which move the
// times only at the first write to a page.
//
// Every stat of the local folders goes through StatPath, StatFd and StatAt,
// so that what keys a memo and what a client is shown come from one place;
// tests replace what these report (SetStatAdjustForTests) to act as a file
// system with coarse timestamps.
//
// Thread safety: everything here may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>

namespace tolmfile {

// How old a version's times must be, in whole seconds of the clock, for it
// to count as settled.
inline constexpr int64_t kSettleSeconds = 2;

// The wall clock in whole seconds. Read it before the stat whose version
// may be remembered, never after.
int64_t ClockSec();

// Whether anything is remembered at all: off when the environment variable
// TOLMFS_MEMOS is "off" (read once, at first use), so that the server can
// be run, and its tests can run it, exactly as one that asks the disk
// every time.
bool MemosOn();

int StatPath(const char* path, struct stat* st);                      // stat(2)
int StatFd(int fd, struct stat* st);                                  // fstat(2)
int StatAt(int dirfd, const char* name, struct stat* st, int flags);  // fstatat(2)

// Tests only: adjust is applied to every stat result of the three above
// (nullptr: none). Set it while no other thread uses the local folders.
void SetStatAdjustForTests(void (*adjust)(struct stat*));

class Version {
 public:
  static constexpr std::size_t kWords = 7;
  using Words = std::array<uint64_t, kWords>;

  // No version: never settled, never equal to a file's.
  Version() = default;
  // The version st shows; clockSec is ClockSec() as read before that stat.
  Version(const struct stat& st, int64_t clockSec);

  bool Known() const { return known_; }
  int64_t Size() const { return int64_t(words_[2]); }
  bool Settled() const { return settled_; }
  // Whether st shows this very version.
  bool Is(const struct stat& st) const { return known_ && Version(st, 0).words_ == words_; }
  // The words a table keeps for it; the last word is never zero, so a
  // table of zeroes holds no version.
  const Words& Key() const { return words_; }

 private:
  Words words_{};
  bool known_ = false;
  bool settled_ = false;
};

}  // namespace tolmfile
