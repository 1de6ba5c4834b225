/*
 * Keeps file contents in a per-thread table where the hash of a path picks its single slot. Keep
 * overwrites whatever the slot held, and Find checks both the path and a new stat before it hands
 * bytes out.
 */
#include "mod/tolmfs/tolmfile/smallfiles.h"

#include <array>
#include <functional>

namespace tolmfile {

namespace {

struct Slot {
  std::string path;
  Version version;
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

bool SmallFiles::Keepable(const struct stat& st, const Version& v) {
  return S_ISREG(st.st_mode) && st.st_size > 0 && std::size_t(st.st_size) <= kMaxBytes &&
         v.Settled() && MemosOn();
}

SmallFiles::Bytes SmallFiles::Find(const std::string& localPath, struct stat* st, Version* v) {
  Slot& s = slotFor(localPath);
  // Two paths can share a slot, so the stored path decides; the other file's entry stays.
  if (s.bytes == nullptr || s.path != localPath) return nullptr;
  // Read before the stat, as the version is judged against this time.
  const int64_t clock = ClockSec();
  if (StatPath(localPath.c_str(), st) != 0 || !s.version.Is(*st)) {
    s = Slot{};
    return nullptr;
  }
  *v = Version(*st, clock);
  return s.bytes;
}

void SmallFiles::Keep(std::string_view localPath, const Version& v, Bytes bytes) {
  // A size that differs from the version's means the bytes are not that version's whole content.
  if (bytes == nullptr || !v.Settled() || !MemosOn() || int64_t(bytes->size()) != v.Size()) return;
  Slot& s = slotFor(localPath);
  s.path.assign(localPath);
  s.version = v;
  s.bytes = std::move(bytes);
}

void SmallFiles::Clear() {
  table().fill(Slot{});
}

}  // namespace tolmfile
