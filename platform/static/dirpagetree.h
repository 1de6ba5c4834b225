// DirPageTree: a PageTree over a local folder, read afresh on every open,
// so edits show at once. Symbolic links are followed; modification times
// are the files' own. Operating-system failures keep their error numbers and
// kinds (EACCES and EPERM are platform::kPermission); opening a name that
// runs through a file (ENOTDIR) is platform::kNotExist like a missing one
// (ENOENT), as the page-tree contract asks. A name holding a NUL byte is
// platform::kInvalid.
//
// Thread-safe: it holds only the folder's path.
#pragma once

#include <string>

#include "platform/static/pagetree.h"

namespace http {

class DirPageTree : public PageTree {
 public:
  explicit DirPageTree(std::string root) : root_(std::move(root)) {}
  std::unique_ptr<PageFile> Open(std::string_view name, platform::Error* err) override;

 private:
  std::string root_;
};

inline std::shared_ptr<PageTree> NewDirPageTree(std::string root) {
  return std::make_shared<DirPageTree>(std::move(root));
}

}  // namespace http
