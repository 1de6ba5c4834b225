#include "platform/http/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace http {

namespace {
// Field names are ASCII tokens, a dozen bytes long: compared here rather
// than through a call into the C library for every field of every lookup.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x == y) continue;
    if (x - 'A' < 26u) x += 32;
    if (y - 'A' < 26u) y += 32;
    if (x != y) return false;
  }
  return true;
}
}  // namespace

struct Header::Block {
  Block* prev;
  std::size_t used, cap;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

namespace {
// Room for the fields of a usual request or answer in the first block.
constexpr std::size_t kFirstBlock = 512 - 3 * sizeof(void*);
// Removed bytes past which Add compacts, when they also outweigh the rest.
constexpr std::size_t kCompactAfter = 4096;
// How many fields a header has room for at once.
constexpr std::size_t kFirstFields = 8;

// Each thread keeps a few first blocks and first field lists of the
// headers it ended for the next ones: taken warm, with no allocation.
constexpr std::size_t kKept = 8;
template <std::size_t kBytes>
struct Kept {
  void* items[kKept];
  std::size_t count = 0;
  ~Kept() {
    while (count > 0) ::operator delete(items[--count], kBytes);
  }
  void* take() { return count == 0 ? nullptr : items[--count]; }
  bool give(void* p) {
    if (count == kKept) return false;
    items[count++] = p;
    return true;
  }
};

constexpr std::size_t kFirstBlockBytes = 512;
struct HeaderKept {
  Kept<kFirstFields * sizeof(Header::Field)> fields;
  Kept<kFirstBlockBytes> blocks;
};
thread_local HeaderKept headerKept;

}  // namespace

Header::Field* Header::FieldRoom::allocate(std::size_t n) {
  if (n == kFirstFields)
    if (void* p = headerKept.fields.take()) return static_cast<Field*>(p);
  return static_cast<Field*>(::operator new(n * sizeof(Field)));
}

void Header::FieldRoom::deallocate(Field* p, std::size_t n) noexcept {
  if (n == kFirstFields && headerKept.fields.give(p)) return;
  ::operator delete(p, n * sizeof(Field));
}

Header::Header(const Header& other) {
  for (const auto& [name, value] : other.fields_) Add(name, value);
}

Header& Header::operator=(const Header& other) {
  if (this != &other) {
    Header copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Header::Header(Header&& other) noexcept
    : fields_(std::move(other.fields_)),
      block_(std::exchange(other.block_, nullptr)),
      live_(std::exchange(other.live_, 0)),
      dead_(std::exchange(other.dead_, 0)) {
  other.fields_.clear();
}

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    freeBlocks(nullptr);
    fields_ = std::move(other.fields_);
    other.fields_.clear();
    block_ = std::exchange(other.block_, nullptr);
    live_ = std::exchange(other.live_, 0);
    dead_ = std::exchange(other.dead_, 0);
  }
  return *this;
}

Header::~Header() {
  freeBlocks(nullptr);
}

void Header::freeBlocks(Block* keep) {
  for (Block* b = block_; b != nullptr;) {
    Block* prev = b->prev;
    if (b != keep && !(b->cap == kFirstBlock && headerKept.blocks.give(b)))
      ::operator delete(b, sizeof(Block) + b->cap);
    b = prev;
  }
  block_ = keep;
  if (keep != nullptr) keep->prev = nullptr;
}

char* Header::room(std::size_t n) {
  static_assert(sizeof(Block) + kFirstBlock == kFirstBlockBytes);
  if (block_ == nullptr || block_->cap - block_->used < n) {
    // Earlier blocks stay where they are: the views into them, and a value
    // being added from this header itself, remain valid.
    std::size_t cap = std::max(n, block_ == nullptr ? kFirstBlock : 2 * block_->cap);
    void* room = cap == kFirstBlock ? headerKept.blocks.take() : nullptr;
    auto* b = static_cast<Block*>(room ? room : ::operator new(sizeof(Block) + cap));
    *b = Block{block_, 0, cap};
    block_ = b;
  }
  char* at = block_->bytes() + block_->used;
  block_->used += n;
  return at;
}

void Header::compact() {
  // Views handed out before this call end here.
  const std::size_t cap = std::max(live_, kFirstBlock);
  auto* b = static_cast<Block*>(::operator new(sizeof(Block) + cap));
  *b = Block{nullptr, 0, cap};
  for (Field& f : fields_) {
    char* at = b->bytes() + b->used;
    if (!f.first.empty()) std::memcpy(at, f.first.data(), f.first.size());
    if (!f.second.empty()) std::memcpy(at + f.first.size(), f.second.data(), f.second.size());
    f = {std::string_view(at, f.first.size()),
         std::string_view(at + f.first.size(), f.second.size())};
    b->used += f.first.size() + f.second.size();
  }
  freeBlocks(nullptr);
  block_ = b;
  dead_ = 0;
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameName(f.first, name)) return f.second;
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (SameName(f.first, name)) return true;
  return false;
}

std::size_t Header::Count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& f : fields_)
    if (SameName(f.first, name)) ++n;
  return n;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (SameName(f.first, name)) out.emplace_back(f.second);
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // Requests and answers carry a handful of fields: room for them at once
  // rather than growing one by one.
  if (fields_.capacity() == 0) fields_.reserve(kFirstFields);
  const std::size_t n = name.size() + value.size();
  char* at = room(n);
  // Copied before anything is freed: name or value may lie in this header.
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  if (!value.empty()) std::memcpy(at + name.size(), value.data(), value.size());
  fields_.emplace_back(std::string_view(at, name.size()),
                       std::string_view(at + name.size(), value.size()));
  live_ += n;
  if (dead_ > kCompactAfter && dead_ > live_) compact();
}

void Header::Del(std::string_view name) {
  // Most removals find nothing (the server drops what a handler may have
  // set): the scan alone, then the shift only from the first match on.
  auto it = fields_.begin();
  while (it != fields_.end() && !SameName(it->first, name)) ++it;
  if (it == fields_.end()) return;
  auto kept = it;
  for (; it != fields_.end(); ++it) {
    if (SameName(it->first, name)) {
      const std::size_t n = it->first.size() + it->second.size();
      live_ -= n;
      dead_ += n;
    } else {
      *kept++ = *it;
    }
  }
  fields_.erase(kept, fields_.end());
}

std::size_t Header::Held() const {
  std::size_t n = fields_.capacity() * sizeof(Field);
  for (const Block* b = block_; b != nullptr; b = b->prev) n += sizeof(Block) + b->cap;
  return n;
}

void Header::Clear() {
  fields_.clear();
  // The newest block is the largest; it is kept for the next fields.
  freeBlocks(block_);
  if (block_ != nullptr) block_->used = 0;
  live_ = dead_ = 0;
}

platform::Error ResponseWriter::SendFile(int fd, int64_t offset, int64_t count) {
  char buf[32 * 1024];
  while (count > 0) {
    ssize_t n = pread(fd, buf, size_t(std::min<int64_t>(count, sizeof buf)), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Error::FromErrno("read", "", errno);
    }
    if (n == 0) return platform::Error::New("unexpected EOF");
    if (platform::Error err = Write(std::string_view(buf, size_t(n)))) return err;
    offset += n;
    count -= n;
  }
  return {};
}

}  // namespace http
