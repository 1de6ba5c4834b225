// MemFS: an in-memory FlowRouter for tests of the protocol layer.
//
// Files and folders with contents, modification times and permission bits;
// a folder lists its entries in the order they were inserted. Every node
// has an inode number (device 1) in Sys(), and Link puts an existing node
// under a second name, so a folder can be linked into itself to build a
// loop. Missing names give the plain NotFound error.
//
// With OfferFastPaths(true) it offers the hooks of fastpaths.h: its open
// files names-only listings, the content in memory, and a type remembered
// per node once sniffed (forgotten when the node is written); the file
// system itself says that its trace is not kept (it writes none).
// FastUses counts the answers of each hook. Without it nothing is offered,
// so the protocol layer's long ways run.
//
// LiveEntryInfos counts the EntryInfo records alive at this moment, so a
// test can see how many a walk holds at once.
//
// Thread safety: every operation takes the file system's mutex; an open
// MemFile belongs to one thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/typedef.h"

namespace testing_support {

class MemFS : public tolmfs::FlowRouter, public tolmfs::FastRouter {
 public:
  struct Node {
    bool dir = false;
    std::string data;
    platform::Time mtime{};
    tolmfs::FileMode perm = 0644;
    uint64_t ino = 0;
    std::vector<std::pair<std::string, std::shared_ptr<Node>>> children;  // insertion order
    std::string sniffed;  // the type sniffed from data, when fast paths are offered
  };

  MemFS();
  // Links may make cycles of nodes; the destructor breaks them.
  ~MemFS() override;

  // Set-up helpers; parents must exist. They return the error a
  // FlowRouter operation would.
  platform::Error AddDir(std::string_view path, platform::Time mtime = {});
  platform::Error AddFile(std::string_view path, std::string_view data, platform::Time mtime = {});
  // Makes path a second name of the existing node at target.
  platform::Error Link(std::string_view path, std::string_view target);

  platform::Error Mkdir(const tolmfs::RequestContext& ctx, std::string_view name,
                        tolmfs::FileMode perm) override;
  tolmfs::DavFilePtr OpenFile(const tolmfs::RequestContext& ctx, std::string_view name,
                              tolmfs::OpenFlags flag, tolmfs::FileMode perm,
                              platform::Error* err) override;
  platform::Error RemoveAll(const tolmfs::RequestContext& ctx, std::string_view name) override;
  platform::Error Rename(const tolmfs::RequestContext& ctx, std::string_view oldName,
                         std::string_view newName) override;
  // A rename that replaces whatever newName holds; nothing is ever left.
  platform::Error Replace(const tolmfs::RequestContext& ctx, std::string_view oldName,
                          std::string_view newName, platform::Error* leftover) override;
  tolmfs::EntryInfoPtr Stat(const tolmfs::RequestContext& ctx, std::string_view name,
                            platform::Error* err) override;

  static long LiveEntryInfos();

  // Set before the first open.
  void OfferFastPaths(bool on) { fast_ = on; }
  enum class Hook { kReaddirNames, kContent, kKnownType, kTraced, kCount };
  long FastUses(Hook h) const { return fastUses_[size_t(h)].load(); }
  long FastUses() const;

  tolmfs::FastRouter* Fast() override { return fast_ ? this : nullptr; }
  bool Traced() const override {
    count(Hook::kTraced);
    return false;
  }

  // Makes the record Stat and Readdir hand out.
  static tolmfs::EntryInfoPtr Info(std::string name, const Node& node);

 private:
  friend class MemFile;
  std::shared_ptr<Node> find(std::string_view path) const;
  // The parent folder of path and the last element; null when missing.
  std::shared_ptr<Node> parentOf(std::string_view path, std::string* base) const;
  std::shared_ptr<Node> newNode(bool dir, platform::Time mtime);

  mutable std::mutex mu_;
  std::shared_ptr<Node> root_;
  uint64_t nextIno_ = 1;
  bool fast_ = false;
  void count(Hook h) const { ++fastUses_[size_t(h)]; }
  mutable std::atomic<long> fastUses_[size_t(Hook::kCount)] = {};
};

}  // namespace testing_support
