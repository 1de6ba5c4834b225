#include "mod/tolmfs/tolmfile/readmemo.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <typeinfo>

#include "platform/base/seqslot.h"

namespace tolmfile {

namespace {

// A fixed table: memory stays bounded however many files are served, and
// an entry pushed out only costs one open more.
constexpr int kSlotBits = 15;
constexpr std::size_t kSlots = std::size_t(1) << kSlotBits;

// A slot holds a version's key. Its 64 bytes on one cache line of their
// own: a listing's lookups hit slots all over the table, each one line
// that is read from memory, not two.
using Slot = platform::SeqSlot<Version::kWords>;
struct alignas(64) LineSlot {
  Slot slot;
};
static_assert(sizeof(LineSlot) == 64);

// Zero-initialised at load: a page of it costs memory only once used.
constinit std::array<LineSlot, kSlots> gSlots;

std::size_t slotOf(const Version& v) {
  const Version::Words& k = v.Key();
  uint64_t h = (k[1] ^ (k[0] << 32)) * 0x9E3779B97F4A7C15ull;
  return std::size_t(h >> (64 - kSlotBits));
}

}  // namespace

LocalMemo::~LocalMemo() {
  closeKept();
}

LocalMemo* LocalMemo::Of(const tolmfs::RequestContext& ctx) {
  if (ctx.scope == nullptr || !MemosOn()) return nullptr;
  if (!ctx.scope->local) ctx.scope->local = std::make_unique<LocalMemo>();
  // The class is final, so its exact type is the only one that matches: a
  // comparison of type identities, not a walk of the class tree, on a call
  // that every entry of a listing makes several times.
  tolmfs::RequestMemo* memo = ctx.scope->local.get();
  return typeid(*memo) == typeid(LocalMemo) ? static_cast<LocalMemo*>(memo) : nullptr;
}

void LocalMemo::NoteStat(std::string_view localPath, const struct stat& st, int64_t clockSec) {
  statPath_.assign(localPath);
  st_ = st;
  version_ = Version(st, clockSec);
  hasStat_ = true;
}

const struct stat* LocalMemo::StatOf(std::string_view localPath, Version* version) const {
  if (!hasStat_ || statPath_ != localPath) return nullptr;
  *version = version_;
  return &st_;
}

void LocalMemo::Keep(std::string_view localPath, const Kept& kept) {
  closeKept();
  keptPath_.assign(localPath);
  kept_ = kept;
}

bool LocalMemo::Take(std::string_view localPath, Kept* out) {
  if (kept_.fd < 0 || keptPath_ != localPath) return false;
  *out = kept_;
  kept_.fd = -1;
  return true;
}

bool LocalMemo::StatInKeptDir(const std::string& localPath, struct stat* st, int* errnum) const {
  if (kept_.fd < 0 || !S_ISDIR(kept_.st.st_mode) || localPath.size() <= keptPath_.size() + 1 ||
      !localPath.starts_with(keptPath_) || localPath[keptPath_.size()] != '/')
    return false;
  std::string_view name = std::string_view(localPath).substr(keptPath_.size() + 1);
  if (name.find('/') != std::string_view::npos) return false;
  // The rest of localPath, NUL-terminated, is the name itself.
  const char* cname = localPath.data() + keptPath_.size() + 1;
  *errnum = StatAt(kept_.fd, cname, st, 0) == 0 ? 0 : errno;
  return true;
}

void LocalMemo::Forget() {
  hasStat_ = false;
  closeKept();
}

void LocalMemo::closeKept() {
  if (kept_.fd >= 0) ::close(kept_.fd);
  kept_.fd = -1;
}

bool OpenedBefore(const Version& v) {
  Slot::Words seen;
  return v.Known() && gSlots[slotOf(v)].slot.Read(seen) && seen == v.Key();
}

void NoteOpened(const struct stat& st, const Version& v) {
  if (!Reusable(st) || !v.Settled() || !MemosOn()) return;
  gSlots[slotOf(v)].slot.Write(v.Key());
}

}  // namespace tolmfile
