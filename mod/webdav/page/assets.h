// The folder page's files (page/), compiled into the program at build
// time: the page's markup, its style sheet and its script.
#pragma once

#include <span>
#include <string_view>

namespace webdav::page {

struct Asset {
  std::string_view path;  // "mod/webdav/page/folder.css"
  std::string_view data;
};

// Every file, sorted by path.
std::span<const Asset> Assets();

}  // namespace webdav::page
