// PageTree: the read-only tree of pages that the static page server serves,
// opened by canonical slash-rooted names ("/", "/css/site.css").
//
// Errors tell what went wrong by kind: platform::kNotExist when the name or
// one of its parents is missing or a parent is a file, platform::kPermission
// when access is refused; any other error is an internal failure.
//
// A PageTree may be shared by many request threads at once; each PageFile
// belongs to the one request that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/static/content.h"

namespace http {

struct PageInfo {
  std::string name;  // the last element of the name ("site.css")
  int64_t size = 0;
  bool isDir = false;
  platform::Time modTime = platform::kNoTime;  // kNoTime when the tree keeps none
};

// An open page or folder; reading and seeking apply to a page's bytes.
class PageFile : public ContentSource {
 public:
  virtual PageInfo Stat(platform::Error* err) = 0;
  // The entries of a folder, in no particular order; an error for a page.
  virtual std::vector<PageInfo> Readdir(platform::Error* err) = 0;
};

class PageTree {
 public:
  virtual ~PageTree() = default;
  // Opens `name`; nullptr and *err set on failure.
  virtual std::unique_ptr<PageFile> Open(std::string_view name, platform::Error* err) = 0;
};

}  // namespace http
