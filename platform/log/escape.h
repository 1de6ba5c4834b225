// Control characters in log and trace lines: finding them, and writing
// them as visible escapes, so that a value from outside can never end a
// line early or forge one. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace logx {

// Appends text to out with every control character (below 0x20, and 0x7F)
// written as a visible escape ("\x0a"); every other byte is kept.
void AppendEscaped(std::string& out, std::string_view text);
// Whether text holds a byte that AppendEscaped would escape.
bool HasControl(std::string_view text);

}  // namespace logx
