#include "platform/log/escape.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace logx {

namespace {

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Whether any of the bytes is a control character, eight at a time.
bool hasControlSwar(const char* p, std::size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    // A byte below 0x20 borrows into its high bit; so does a zero byte of
    // x ^ 0x7f..., i.e. a DEL. Bytes from 0x80 up are masked out by ~x.
    uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;
    uint64_t y = x ^ (kOnes * 0x7f);
    uint64_t del = (y - kOnes) & ~y & kHighs;
    if ((below | del) != 0) return true;
  }
  for (; i < n; ++i)
    if (isControl(static_cast<unsigned char>(p[i]))) return true;
  return false;
}

}  // namespace

// Trace lines run to a kilobyte per PROPFIND entry, so the scan takes
// sixteen bytes at a time where the processor has SSE2 (every x86-64), the
// last sixteen overlapping the ones before.
bool HasControl(std::string_view s) {
#if defined(__SSE2__)
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 16) {
    const __m128i k1f = _mm_set1_epi8(0x1f);
    const __m128i k7f = _mm_set1_epi8(0x7f);
    auto any = [&](const char* at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      // Unsigned x <= 0x1f exactly when min(x, 0x1f) == x.
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, k1f), x);
      const __m128i del = _mm_cmpeq_epi8(x, k7f);
      return _mm_movemask_epi8(_mm_or_si128(low, del)) != 0;
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
      if (any(p + i)) return true;
    return i < n && any(p + n - 16);
  }
#endif
  return hasControlSwar(s.data(), s.size());
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most values hold nothing to escape: checked sixteen bytes at a time.
  if (!HasControl(text)) {
    out.append(text);
    return;
  }
  size_t run = 0;  // start of the bytes kept as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (!isControl(c)) continue;
    out.append(text.substr(run, i - run));
    const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, sizeof esc);
    run = i + 1;
  }
  out.append(text.substr(run));
}

}  // namespace logx
