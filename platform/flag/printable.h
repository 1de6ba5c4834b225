// Whether a code point is printable: a letter, mark, number, punctuation,
// symbol or the ASCII space. Pure function; safe from any thread.
#pragma once

namespace flag {

bool IsPrintable(char32_t r);

}  // namespace flag
