// Whole-tree operations on local paths: removal and the copy that stands in
// for a rename across file systems.
//
// Both walk with an explicit stack on the heap, never by recursion, so a
// deep tree cannot exhaust a request's small stack. Neither follows a
// symbolic link: a link is removed or copied as the link itself.
//
// SysOps is the seam to the system calls whose failures matter most here
// and cannot be provoked on one real file system (EXDEV, a write that
// fails halfway, a file system that cannot exchange two names); tests
// replace them.
//
// Inside a request both give the request's event loop a turn now and then
// (platform::Pace), and a large file's content is copied on the offload
// pool (platform::Offload), SysOps.write included; callers hold no mutex
// across them. Thread safety: the functions keep no state of their own;
// concurrent changes to the same files are ordered only by the operating
// system.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/base/error.h"

namespace tolmfile {

using platform::Error;

struct SysOps {
  std::function<int(const char* oldPath, const char* newPath)> rename;
  std::function<ssize_t(int fd, const void* buf, std::size_t count)> write;
  // renameat2 with RENAME_EXCHANGE: both names must exist, and each then
  // holds what the other held.
  std::function<int(const char* a, const char* b)> exchange;
};

// The real system calls.
SysOps RealSysOps();

// Removes path and everything below it. A path that does not exist is
// success. When something cannot be removed, removes what it can and
// returns the first error met ("remove path: reason").
Error RemoveTree(const std::string& path);

// Copies the tree at src (a file, a directory with everything below it, or
// a symbolic link) to dst, which must not exist: content, permission bits
// and modification times. On failure removes whatever it created and
// returns the error; src is never changed. Content is streamed through a
// 32 KiB buffer.
Error CopyTree(const std::string& src, const std::string& dst, const SysOps& ops);

}  // namespace tolmfile
