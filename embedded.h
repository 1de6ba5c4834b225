// The page tree compiled into the program: the files of web/ as they were
// at build time, under their paths relative to the repository ("web/index.html").
#pragma once

#include <span>
#include <string_view>

namespace embedded {

struct EmbeddedFile {
  std::string_view path;  // "web/index.html"
  std::string_view data;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace embedded
