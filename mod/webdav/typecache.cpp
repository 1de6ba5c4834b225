#include "mod/webdav/typecache.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace webdav {

namespace {

constexpr int kSlotBits = 12;
constexpr std::size_t kSlots = std::size_t(1) << kSlotBits;
constexpr std::size_t kLockGroups = 64;
// Longer types are not remembered; every sniffed type is far shorter.
constexpr std::size_t kMaxType = 63;

struct Slot {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctimeNs = 0;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  bool used = false;
  uint8_t len = 0;
  char type[kMaxType] = {};
};

struct Table {
  std::array<Slot, kSlots> slots;
  std::array<std::mutex, kLockGroups> locks;
};

// Zero-initialised at load: a page of it costs memory only once used.
constinit Table gTable;

struct Key {
  uint64_t dev, ino;
  int64_t ctimeNs, mtimeNs, size;
};

bool keyOf(const tolmfs::EntryInfo& info, Key* k) {
  const tolmfs::StatData* sys = info.Sys();
  // Without a change time a change could go unseen.
  if (sys == nullptr || sys->ctimeNs == 0 || info.IsDir() || info.Size() < 0) return false;
  *k = Key{sys->dev, sys->ino, sys->ctimeNs, platform::UnixNanos(info.ModTime()), info.Size()};
  return true;
}

std::size_t slotOf(const Key& k) {
  uint64_t h = (k.ino ^ (k.dev << 32)) * 0x9E3779B97F4A7C15ull;
  return std::size_t(h >> (64 - kSlotBits));
}

}  // namespace

bool RememberedType(const tolmfs::EntryInfo& info, std::string* type) {
  Key k;
  if (!keyOf(info, &k)) return false;
  std::size_t i = slotOf(k);
  std::lock_guard lock(gTable.locks[i % kLockGroups]);
  const Slot& s = gTable.slots[i];
  if (!s.used || s.size != k.size || s.dev != k.dev || s.ino != k.ino || s.ctimeNs != k.ctimeNs ||
      s.mtimeNs != k.mtimeNs)
    return false;
  type->assign(s.type, s.len);
  return true;
}

void RememberType(const tolmfs::EntryInfo& info, std::string_view type) {
  Key k;
  if (!keyOf(info, &k) || type.size() > kMaxType) return;
  std::size_t i = slotOf(k);
  std::lock_guard lock(gTable.locks[i % kLockGroups]);
  Slot& s = gTable.slots[i];
  s.dev = k.dev;
  s.ino = k.ino;
  s.ctimeNs = k.ctimeNs;
  s.mtimeNs = k.mtimeNs;
  s.size = k.size;
  s.used = true;
  s.len = uint8_t(type.size());
  std::memcpy(s.type, type.data(), type.size());
}

}  // namespace webdav
