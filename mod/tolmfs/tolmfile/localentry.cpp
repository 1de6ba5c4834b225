/*
 * Converts a stat result into the entry information that LocalDir's stat returns, copying the
 * values so that nothing refers to the caller's struct afterwards.
 */
#include "mod/tolmfs/tolmfile/localentry.h"

namespace tolmfile {

FileMode ModeFromStat(const struct stat& st) {
  FileMode mode = FileMode(st.st_mode) & tolmfs::ModePerm;
  // Directories alone are marked; other file types keep just permission bits.
  if (S_ISDIR(st.st_mode)) mode |= tolmfs::ModeDir;
  return mode;
}

LocalEntryInfo::LocalEntryInfo(std::string name, const struct stat& st)
    : name_(std::move(name)),
      size_(int64_t(st.st_size)),
      mode_(ModeFromStat(st)),
      modTime_(platform::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)),
      sys_{uint64_t(st.st_dev), uint64_t(st.st_ino)} {}

}  // namespace tolmfile
