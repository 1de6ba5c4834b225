#include "mod/webdav/typecache.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/base/seqslot.h"

namespace webdav {

namespace {

constexpr int kSlotBits = 12;
constexpr std::size_t kSlots = std::size_t(1) << kSlotBits;
// Longer types are not remembered; every sniffed type is far shorter.
constexpr std::size_t kMaxType = 63;

// Key (device, inode, change and modification times, size), the type's
// length with a mark that the slot is used, and the type's bytes.
constexpr std::size_t kKeyWords = 5;
constexpr std::size_t kTypeWords = (kMaxType + 1 + 7) / 8;
using Slot = platform::SeqSlot<kKeyWords + 1 + kTypeWords>;

// Zero-initialised at load: a page of it costs memory only once used.
constinit std::array<Slot, kSlots> gSlots;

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

std::array<uint64_t, kKeyWords> wordsOf(const Key& k) {
  return {k.dev, k.ino, uint64_t(k.ctimeNs), uint64_t(k.mtimeNs), uint64_t(k.size)};
}

std::size_t slotOf(const Key& k) {
  uint64_t h = (k.ino ^ (k.dev << 32)) * 0x9E3779B97F4A7C15ull;
  return std::size_t(h >> (64 - kSlotBits));
}

}  // namespace

bool RememberedType(const tolmfs::EntryInfo& info, std::string* type) {
  Key k;
  if (!keyOf(info, &k)) return false;
  Slot::Words w;
  if (!gSlots[slotOf(k)].Read(w)) return false;
  const std::size_t len = std::size_t(w[kKeyWords] >> 1);
  if (!(w[kKeyWords] & 1) || !std::equal(w.begin(), w.begin() + kKeyWords, wordsOf(k).begin()))
    return false;
  char text[kTypeWords * 8];
  std::memcpy(text, &w[kKeyWords + 1], sizeof text);
  type->assign(text, len);
  return true;
}

void RememberType(const tolmfs::EntryInfo& info, std::string_view type) {
  Key k;
  if (!keyOf(info, &k) || type.size() > kMaxType) return;
  Slot::Words w{};
  const auto key = wordsOf(k);
  std::copy(key.begin(), key.end(), w.begin());
  w[kKeyWords] = uint64_t(type.size()) << 1 | 1;
  std::memcpy(&w[kKeyWords + 1], type.data(), type.size());
  gSlots[slotOf(k)].Write(w);
}

}  // namespace webdav
