/*
 * Remembers folder listings in a small per-thread table. Find compares an fstat of the open folder
 * with the stored version and unpacks the names on a match. On a miss it hands back the version it
 * saw, which the caller passes to Keep after its own listing, so the names are stored under the
 * state the folder had before they were read.
 */
#include "mod/tolmfs/tolmfile/listednames.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>

namespace tolmfile {

namespace {

struct Slot {
  std::string path;
  Version version;
  std::string names;  // each name followed by a NUL, which no name holds
  // Zero marks a free slot, which is why Keep refuses an empty listing.
  std::size_t count = 0;
  uint64_t used = 0;  // when last found or kept, in this thread's count
};

struct Table {
  std::array<Slot, ListedNames::kSlots> slots;
  uint64_t clock = 0;
};

Table& table() {
  thread_local Table t;
  return t;
}

}  // namespace

bool ListedNames::Find(int fd, const std::string& localPath, std::vector<std::string>* names,
                       Version* seen) {
  *seen = Version();
  if (fd < 0 || !MemosOn()) return false;
  const int64_t clock = ClockSec();
  struct stat st;
  if (StatFd(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *seen = Version(st, clock);
  Table& t = table();
  for (Slot& s : t.slots) {
    if (s.count == 0 || s.path != localPath) continue;
    if (!s.version.Is(st)) {
      // Emptying the stale slot also resets used to 0, so Keep reuses it before one that still
      // holds names.
      s = Slot{};
      return false;
    }
    s.used = ++t.clock;
    names->clear();
    names->reserve(s.count);
    std::string_view rest = s.names;
    for (std::size_t end; (end = rest.find('\0')) != std::string_view::npos;) {
      names->emplace_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    return true;
  }
  return false;
}

void ListedNames::Keep(std::string_view localPath, const Version& v,
                       const std::vector<std::string>& names) {
  if (!v.Settled() || !MemosOn() || names.empty()) return;
  std::size_t bytes = 0;
  // The names "a" and "bc" need 2 + 3 = 5 bytes, NULs included.
  for (const std::string& n : names) bytes += n.size() + 1;
  if (bytes > kMaxBytes) return;
  Table& t = table();
  Slot* slot = &t.slots[0];
  for (Slot& s : t.slots) {
    if (s.path == localPath) {
      slot = &s;
      break;
    }
    if (s.used < slot->used) slot = &s;
  }
  slot->path.assign(localPath);
  slot->version = v;
  slot->names.clear();
  slot->names.reserve(bytes);
  for (const std::string& n : names) slot->names.append(n).push_back('\0');
  slot->count = names.size();
  slot->used = ++t.clock;
}

void ListedNames::Clear() {
  table().slots.fill(Slot{});
}

}  // namespace tolmfile
