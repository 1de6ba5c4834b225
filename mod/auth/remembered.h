// Remembered: credentials that were verified, so that the cost of a
// password check is paid once per credentials, not once per request.
//
// What is kept is never the password: each Authorization value is known by
// its HMAC-SHA256 under a key drawn at random when the table is made, which
// never leaves the process. A slot holds that digest, the user it verified
// as and the generation of the users it was verified under; an entry of an
// older generation is never found, and Forget clears the table when the
// users change. The table has a fixed number of slots (a new entry takes
// its slot from whatever held it), so its memory is bounded.
//
// Thread safety: any number of threads may call every operation at once.
// Slots are sequence locks (platform/base/seqslot.h): a lookup only reads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/seqslot.h"

namespace auth {

class Remembered {
 public:
  static constexpr size_t kSlots = 1024;
  using Digest = std::array<uint64_t, 4>;

  Remembered();
  ~Remembered();
  Remembered(const Remembered&) = delete;
  Remembered& operator=(const Remembered&) = delete;

  // The keyed digest of an Authorization value.
  Digest Of(std::string_view header) const;
  // The user that digest verified as under generation; false when none.
  bool Find(const Digest& d, uint32_t generation, int* user) const;
  void Put(const Digest& d, uint32_t generation, int user);
  // Forgets every entry.
  void Forget();

 private:
  using Slot = platform::SeqSlot<5>;  // the digest, then generation and user
  const uint64_t id_;                 // tells this table's key apart in threads' contexts
  std::array<unsigned char, 32> key_;
  std::unique_ptr<std::array<Slot, kSlots>> slots_;
};

}  // namespace auth
