#include "platform/http/http.h"

#include <unistd.h>

#include <cerrno>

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
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.first, name); });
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
