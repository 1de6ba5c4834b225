#include "mod/tolmfs/tolmfile/hiddenname.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>

namespace tolmfile {

namespace {

constexpr std::string_view kHiddenTag = ".tolmfs-";

std::atomic<uint64_t> hiddenCounter{0};

uint64_t randomWord() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) == ssize_t(sizeof r)) return r;
  // No entropy yet (early boot): unique within this process at least, and
  // the caller retries a name that exists.
  return (uint64_t(::getpid()) << 40) ^ hiddenCounter.fetch_add(1);
}

}  // namespace

std::string HiddenNameBeside(const std::string& target, std::string_view tag) {
  std::size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  char word[17];
  std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(randomWord()));
  std::string suffix = std::string(kHiddenTag).append(tag).append("-").append(word);
  // A long name is cut (bytes, as the system counts them) so that the
  // hidden name still fits in one directory entry.
  std::size_t room = NAME_MAX - 1 - suffix.size();
  if (name.size() > room) name.resize(room);
  return dir + "." + name + suffix;
}

}  // namespace tolmfile
