/*
 * Answers opens from one sorted map of canonical names to bytes. The constructor fills it from the
 * given files and adds a folder node for each parent their paths imply. Open and Sub bring a name
 * to the same canonical form, look it up, and find what lies below a folder by walking the run of
 * keys that share its prefix. An opened file carries its own position and its own copy of the
 * entries, so readers share nothing but the bytes.
 */
#include "platform/static/embeddedpagetree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/path/path.h"

namespace http {

namespace {

using platform::Error;

// "web/a.css" and "/web/a.css" must meet at one key, so both building and lookup go through here.
std::string Canonical(std::string_view name) {
  std::string p = name.starts_with('/') ? std::string(name) : "/" + std::string(name);
  return path::Clean(p);
}

// Needs a rooted name other than "/". "/web/a.css" gives "/web"; "/web" has its slash at 0 and
// gives "/", not "".
std::string Parent(const std::string& name) {
  std::size_t slash = name.rfind('/');
  return slash == 0 ? "/" : name.substr(0, slash);
}

// The prefix that every name below the folder begins with.
std::string ChildPrefix(const std::string& dir) {
  return dir == "/" ? "/" : dir + "/";
}

class EmbeddedFile : public PageFile {
 public:
  EmbeddedFile(PageInfo info, std::string_view data, std::vector<PageInfo> entries)
      : info_(std::move(info)), data_(data), entries_(std::move(entries)) {}

  std::size_t Read(std::span<char> buf, Error* err) override {
    if (info_.isDir) {
      *err = Error::FromErrno("read", info_.name, EISDIR);
      return 0;
    }
    // Seek may leave the position past the end; without this check the unsigned subtraction below
    // would wrap around.
    if (pos_ >= int64_t(data_.size())) return 0;
    std::size_t n = std::min(buf.size(), data_.size() - std::size_t(pos_));
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += int64_t(n);
    return n;
  }

  int64_t Seek(int64_t offset, int whence, Error* err) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : int64_t(data_.size());
    bool known = whence == SEEK_SET || whence == SEEK_CUR || whence == SEEK_END;
    // A refused seek leaves the position where it was; going past the end is allowed.
    if (!known || base + offset < 0) {
      *err = Error::FromErrno("seek", info_.name, EINVAL);
      return pos_;
    }
    pos_ = base + offset;
    return pos_;
  }

  PageInfo Stat(Error*) override { return info_; }

  std::vector<PageInfo> Readdir(Error* err) override {
    if (!info_.isDir) *err = Error::FromErrno("readdir", info_.name, ENOTDIR);
    return entries_;
  }

 private:
  PageInfo info_;
  std::string_view data_;
  std::vector<PageInfo> entries_;
  int64_t pos_ = 0;
};

}  // namespace

EmbeddedPageTree::EmbeddedPageTree(const Files& files) {
  // Present even without files, so "/" opens as an empty folder.
  nodes_["/"] = Node{true, {}};
  for (const auto& [p, data] : files) {
    std::string name = Canonical(p);
    if (name == "/") continue;
    nodes_[name] = Node{false, data};
    // "/web/css/a.css" marks "/web/css", then "/web", and stops at the root.
    for (std::string dir = Parent(name); dir != "/"; dir = Parent(dir)) nodes_[dir].isDir = true;
  }
}

std::unique_ptr<PageFile> EmbeddedPageTree::Open(std::string_view name, platform::Error* err) {
  std::string n = Canonical(name);
  auto it = nodes_.find(n);
  if (it == nodes_.end()) {
    *err = Error::FromErrno("open", n, ENOENT);
    return nullptr;
  }
  PageInfo info{path::Base(n), 0, it->second.isDir, platform::kNoTime};
  std::vector<PageInfo> entries;
  if (info.isDir) {
    std::string prefix = ChildPrefix(n);
    for (auto c = nodes_.lower_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix);
         ++c) {
      std::string_view rest = std::string_view(c->first).substr(prefix.size());
      // Direct children only: below "/web/", "css/a.css" is skipped because the node "/web/css"
      // yields "css". The rest is empty when the root's key meets its own prefix "/".
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
      entries.push_back(PageInfo{std::string(rest), int64_t(c->second.data.size()), c->second.isDir,
                                 platform::kNoTime});
    }
  } else {
    info.size = int64_t(it->second.data.size());
  }
  return std::make_unique<EmbeddedFile>(std::move(info), it->second.data, std::move(entries));
}

std::shared_ptr<EmbeddedPageTree> EmbeddedPageTree::Sub(std::string_view dir,
                                                        platform::Error* err) const {
  std::string n = Canonical(dir);
  auto it = nodes_.find(n);
  if (it == nodes_.end() || !it->second.isDir) {
    // A file is no folder to serve either: both are "no such folder".
    *err = Error::FromErrno("sub", std::string(dir), it == nodes_.end() ? ENOENT : ENOTDIR,
                            platform::kNotExist);
    return nullptr;
  }
  std::string prefix = ChildPrefix(n);
  Files below;
  // Folder nodes are left out, since the new tree derives them again from the shortened paths.
  for (auto c = nodes_.lower_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix); ++c)
    if (!c->second.isDir) below.emplace_back(c->first.substr(prefix.size()), c->second.data);
  return std::make_shared<EmbeddedPageTree>(below);
}

}  // namespace http
