/*
 * Stores verified credentials as five words a slot: four of keyed digest and one packing
 * generation and user. Of makes the digest, whose first word picks the slot for both Put and Find;
 * Find then compares the whole digest and the generation before it gives the user. A miss costs no
 * correctness, as the caller can check the password again.
 */
#include "mod/auth/remembered.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace auth {

namespace {

uint64_t nextId() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Each thread keeps one HMAC context keyed for the table it used last, so
// that a digest costs the hashing alone and no allocation.
struct ThreadMac {
  uint64_t table = 0;
  EVP_MAC_CTX* ctx = nullptr;
  ~ThreadMac() { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// User 0 under generation 3 gives 0x300000001. Adding 1 keeps a low half of 0 for a cleared slot.
uint64_t valueOf(uint32_t generation, int user) {
  return uint64_t(generation) << 32 | uint32_t(user + 1);
}

}  // namespace

Remembered::Remembered() : id_(nextId()), slots_(std::make_unique<std::array<Slot, kSlots>>()) {
  if (RAND_bytes(key_.data(), int(key_.size())) != 1 || hmac() == nullptr)
    throw std::runtime_error("auth: no random key for remembered credentials");
}

Remembered::~Remembered() {
  // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key_.data(), key_.size());
}

Remembered::Digest Remembered::Of(std::string_view header) const {
  thread_local ThreadMac t;
  // The context carries the key of one table, so a thread that moves to another table must make a
  // new one.
  if (t.table != id_) {
    EVP_MAC_CTX_free(t.ctx);
    t.ctx = EVP_MAC_CTX_new(hmac());
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (t.ctx == nullptr || EVP_MAC_init(t.ctx, key_.data(), key_.size(), params) != 1)
      throw std::runtime_error("auth: HMAC-SHA256 is not available");
    t.table = id_;
  } else if (EVP_MAC_init(t.ctx, nullptr, 0, nullptr) != 1) {  // the same key again
    throw std::runtime_error("auth: HMAC-SHA256 is not available");
  }
  unsigned char out[32];
  size_t len = 0;
  if (EVP_MAC_update(t.ctx, reinterpret_cast<const unsigned char*>(header.data()), header.size()) !=
          1 ||
      EVP_MAC_final(t.ctx, out, &len, sizeof out) != 1 || len != sizeof out)
    throw std::runtime_error("auth: HMAC-SHA256 failed");
  Digest d;
  std::memcpy(d.data(), out, sizeof out);
  return d;
}

bool Remembered::Find(const Digest& d, uint32_t generation, int* user) const {
  Slot::Words w;
  if (!(*slots_)[d[0] % kSlots].Read(w)) return false;
  // Digests whose first words differ by a multiple of 1024 share a slot, so all four words are
  // compared.
  if (w[0] != d[0] || w[1] != d[1] || w[2] != d[2] || w[3] != d[3]) return false;
  if (w[4] >> 32 != generation || uint32_t(w[4]) == 0) return false;
  *user = int(uint32_t(w[4])) - 1;
  return true;
}

void Remembered::Put(const Digest& d, uint32_t generation, int user) {
  (*slots_)[d[0] % kSlots].Write({d[0], d[1], d[2], d[3], valueOf(generation, user)});
}

void Remembered::Forget() {
  for (Slot& s : *slots_) s.Write({});
}

}  // namespace auth
