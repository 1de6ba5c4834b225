#include "mod/tolmfs/tolmfile/typememo.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/base/seqslot.h"

namespace tolmfile {

namespace {

constexpr int kSlotBits = 12;
constexpr std::size_t kSlots = std::size_t(1) << kSlotBits;
// Longer types are not remembered; every sniffed type is far shorter.
constexpr std::size_t kMaxType = 63;

// The version's key, the type's length, and the type's bytes.
constexpr std::size_t kKeyWords = Version::kWords;
constexpr std::size_t kTypeWords = (kMaxType + 1 + 7) / 8;
using Slot = platform::SeqSlot<kKeyWords + 1 + kTypeWords>;

// Zero-initialised at load: a page of it costs memory only once used.
constinit std::array<Slot, kSlots> gSlots;

std::size_t slotOf(const Version& v) {
  const Version::Words& k = v.Key();
  uint64_t h = (k[1] ^ (k[0] << 32)) * 0x9E3779B97F4A7C15ull;
  return std::size_t(h >> (64 - kSlotBits));
}

}  // namespace

bool RememberedType(const Version& v, std::string* type) {
  if (!v.Known() || !MemosOn()) return false;
  Slot::Words w;
  if (!gSlots[slotOf(v)].Read(w)) return false;
  if (!std::equal(w.begin(), w.begin() + kKeyWords, v.Key().begin())) return false;
  const std::size_t len = std::min(std::size_t(w[kKeyWords]), kMaxType);
  char text[kTypeWords * 8];
  std::memcpy(text, &w[kKeyWords + 1], sizeof text);
  type->assign(text, len);
  return true;
}

void RememberType(const Version& v, std::string_view type) {
  if (!v.Settled() || !MemosOn() || type.size() > kMaxType) return;
  Slot::Words w{};
  std::copy(v.Key().begin(), v.Key().end(), w.begin());
  w[kKeyWords] = uint64_t(type.size());
  std::memcpy(&w[kKeyWords + 1], type.data(), type.size());
  gSlots[slotOf(v)].Write(w);
}

}  // namespace tolmfile
