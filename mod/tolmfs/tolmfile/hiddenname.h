// Hidden names beside a file, for what is on its way to that file's name
// (an upload, a renamed tree, the old file that a replace moves aside).
#pragma once

#include <string>
#include <string_view>

namespace tolmfile {

// A name in target's folder for a file on its way to target: hidden (a
// leading "."), tagged ".<target's name>.tolmfs-<tag>-<random>", and short
// enough for the system's limit on one name whatever target's length.
std::string HiddenNameBeside(const std::string& target, std::string_view tag);

}  // namespace tolmfile
