// EmbeddedPageTree: a PageTree over files held in memory, built from
// (path, bytes) pairs such as the program's embedded files
// ("web/index.html"). Folders are implied by the paths; nothing in the tree
// has a modification time. The bytes are not copied: they must outlive the
// tree (the program's embedded bytes are static).
//
// Immutable after construction, so it may be shared by any threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/static/pagetree.h"

namespace http {

class EmbeddedPageTree : public PageTree {
 public:
  using Files = std::vector<std::pair<std::string, std::string_view>>;

  explicit EmbeddedPageTree(const Files& files);
  std::unique_ptr<PageFile> Open(std::string_view name, platform::Error* err) override;

  // The tree below the folder `dir` ("web"); nullptr and *err set
  // (platform::kNotExist) when the tree has no such folder, a file of that
  // name included.
  std::shared_ptr<EmbeddedPageTree> Sub(std::string_view dir, platform::Error* err) const;

 private:
  struct Node {
    bool isDir = false;
    std::string_view data;
  };
  // Keyed by canonical name: "/" and "/web/index.html".
  std::map<std::string, Node, std::less<>> nodes_;
};

// A tree from any list of records with `path` and `data`, such as the
// program's embedded files.
template <typename List>
std::shared_ptr<EmbeddedPageTree> NewEmbeddedPageTree(const List& files) {
  EmbeddedPageTree::Files list;
  for (const auto& f : files) list.emplace_back(std::string(f.path), f.data);
  return std::make_shared<EmbeddedPageTree>(list);
}

}  // namespace http
