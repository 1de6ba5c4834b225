/*
 * Keeps one table per thread in which the hash of a path picks a single slot, so two paths that
 * share a slot displace each other. Find and Keep both reach the table through slotFor and build
 * their keys with keyOf. Keep checks only the byte count, so the caller asks Keepable first.
 */
#include "mod/tolmfs/tolmfile/smallfiles.h"

#include <array>
#include <ctime>
#include <functional>

namespace tolmfile {

namespace {

struct Key {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  uint32_t mode = 0, uid = 0, gid = 0;
  bool operator==(const Key&) const = default;
};

Key keyOf(const struct stat& st) {
  return Key{uint64_t(st.st_dev),         uint64_t(st.st_ino),         int64_t(st.st_size),
             int64_t(st.st_mtim.tv_sec),  int64_t(st.st_mtim.tv_nsec), int64_t(st.st_ctim.tv_sec),
             int64_t(st.st_ctim.tv_nsec), uint32_t(st.st_mode),        uint32_t(st.st_uid),
             uint32_t(st.st_gid)};
}

struct Slot {
  std::string path;
  Key key;
  SmallFiles::Bytes bytes;
};

using Table = std::array<Slot, SmallFiles::kSlots>;

Table& table() {
  thread_local Table t;
  return t;
}

Slot& slotFor(std::string_view path) {
  return table()[std::hash<std::string_view>{}(path) % SmallFiles::kSlots];
}

}  // namespace

bool SmallFiles::Keepable(const struct stat& st, int64_t nowSec) {
  // Whole seconds are compared: a file changed at second 100 is refused at 101 and accepted from
  // 102. Empty files are refused too.
  return S_ISREG(st.st_mode) && st.st_size > 0 && std::size_t(st.st_size) <= kMaxBytes &&
         int64_t(st.st_ctim.tv_sec) + 1 < nowSec && int64_t(st.st_mtim.tv_sec) + 1 < nowSec;
}

SmallFiles::Bytes SmallFiles::Find(const std::string& localPath, struct stat* st) {
  Slot& s = slotFor(localPath);
  // The path is compared because different paths can share a slot; such a miss costs no stat and
  // leaves *st untouched.
  if (s.bytes == nullptr || s.path != localPath) return nullptr;
  if (::stat(localPath.c_str(), st) != 0 || !(keyOf(*st) == s.key)) {
    s = Slot{};
    return nullptr;
  }
  return s.bytes;
}

void SmallFiles::Keep(std::string_view localPath, const struct stat& st, Bytes bytes) {
  // A length other than st_size means the bytes do not belong to this stat, and a matching key
  // would later vouch for them.
  if (bytes == nullptr || int64_t(bytes->size()) != int64_t(st.st_size)) return;
  Slot& s = slotFor(localPath);
  s.path.assign(localPath);
  s.key = keyOf(st);
  s.bytes = std::move(bytes);
}

void SmallFiles::Clear() {
  table().fill(Slot{});
}

}  // namespace tolmfile
