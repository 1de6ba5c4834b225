/*
 * Keeps a tree of shared nodes in memory and serves file system calls from it. Public operations
 * take the mutex, then resolve paths with find or parentOf, which split the path and walk down
 * from the root without locking. OpenFile hands out a MemFile that shares the node, so its reads
 * and writes act on the tree directly under the same mutex. Stat and Readdir give out MemInfo
 * records, which are copies and stay as they were when the node changes.
 */
#include "tests/support/memfs.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "mod/tolmfs/fastpaths.h"
#include "platform/path/path.h"

namespace testing_support {

namespace {

using platform::Error;
using Node = MemFS::Node;

// One counter for the whole process: records from every MemFS add to it, so a test should compare
// against a value taken beforehand.
std::atomic<long> liveInfos{0};

// Copies what it needs from the node at construction, so the mutex must be held then but not when
// the record is read.
class MemInfo : public tolmfs::EntryInfo {
 public:
  MemInfo(std::string name, const Node& n)
      : name_(std::move(name)),
        size_(int64_t(n.data.size())),
        dir_(n.dir),
        perm_(n.perm),
        mtime_(n.mtime),
        sys_{1, n.ino} {
    ++liveInfos;
  }
  ~MemInfo() override { --liveInfos; }
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  tolmfs::FileMode Mode() const override { return perm_ | (dir_ ? tolmfs::ModeDir : 0); }
  platform::Time ModTime() const override { return mtime_; }
  bool IsDir() const override { return dir_; }
  const tolmfs::StatData* Sys() const override { return &sys_; }

 private:
  std::string name_;
  int64_t size_;
  bool dir_;
  tolmfs::FileMode perm_;
  platform::Time mtime_;
  tolmfs::StatData sys_;
};

// Yields the elements below the root. For "/a/b", i=1 finds the slash at 2 and takes "a", then i=3
// finds none and takes "b" up to the end. The root itself gives an empty list, which callers use
// to recognise it.
std::vector<std::string> split(std::string_view p) {
  std::string clean = path::Clean("/" + std::string(p));
  std::vector<std::string> parts;
  size_t i = 1;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    parts.emplace_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::shared_ptr<Node> child(const Node& dir, std::string_view name) {
  for (const auto& [n, node] : dir.children)
    if (n == name) return node;
  return nullptr;
}

Error notFound() {
  return Error::Of(tolmfs::NotFound);
}

}  // namespace

// An open node. Reads and writes go to the shared node under the file
// system's mutex.
class MemFile : public tolmfs::DavFile, public tolmfs::FastPaths {
 public:
  // Shares ownership of the node, so an open file stays usable after its name is removed. The
  // MemFS is held by reference and must outlive the file.
  MemFile(MemFS& fs, std::shared_ptr<Node> node, std::string name, bool writable)
      : fs_(fs), node_(std::move(node)), name_(std::move(name)), writable_(writable) {}

  Error Close() override { return {}; }

  std::size_t Read(std::span<char> buf, Error* err) override {
    std::lock_guard lock(fs_.mu_);
    if (node_->dir) {
      *err = Error::FromErrno("read", name_, EISDIR);
      return 0;
    }
    // The end of the data is 0 bytes with err left untouched. Seek may have put pos_ past the end,
    // and this test keeps the subtraction below from wrapping round. With 5 bytes, pos_ 3 and a
    // buffer of 10, n is 2.
    if (pos_ >= int64_t(node_->data.size())) return 0;
    std::size_t n = std::min(buf.size(), node_->data.size() - std::size_t(pos_));
    std::memcpy(buf.data(), node_->data.data() + pos_, n);
    pos_ += int64_t(n);
    return n;
  }

  int64_t Seek(int64_t offset, int whence, Error* err) override {
    std::lock_guard lock(fs_.mu_);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : int64_t(node_->data.size());
    // A position before the start is refused and pos_ stays put. One past the end is accepted, and
    // a later Write fills the gap.
    if (base + offset < 0) {
      *err = Error::Of(tolmfs::InvalidArgument);
      return pos_;
    }
    return pos_ = base + offset;
  }

  std::vector<tolmfs::EntryInfoPtr> Readdir(int count, Error* err) override {
    std::lock_guard lock(fs_.mu_);
    std::vector<tolmfs::EntryInfoPtr> out;
    if (!node_->dir) {
      *err = Error::FromErrno("readdirent", name_, ENOTDIR);
      return out;
    }
    // A count of 0 or less takes all that remains; otherwise at most count entries. listed_
    // carries over between calls and is shared with ReaddirNames, so an entry already given by one
    // is not repeated by the other. At the end the result is empty, without an error.
    while (listed_ < node_->children.size() && (count <= 0 || int(out.size()) < count)) {
      const auto& [n, node] = node_->children[listed_++];
      out.push_back(MemFS::Info(n, *node));
    }
    return out;
  }

  tolmfs::EntryInfoPtr Stat(Error*) override {
    std::lock_guard lock(fs_.mu_);
    // The name is the one used at opening, while size, mode and time are the node's present ones.
    return MemFS::Info(path::Base(name_), *node_);
  }

  std::size_t Write(std::span<const char> buf, Error* err) override {
    std::lock_guard lock(fs_.mu_);
    if (!writable_ || node_->dir) {
      *err = Error::FromErrno("write", name_, EBADF);
      return 0;
    }
    // Grows the data only when the write passes its end; resize fills a gap with zero bytes. With
    // 2 bytes, pos_ 4 and 3 to write, the size becomes 7 and bytes 2 and 3 are zero.
    if (node_->data.size() < std::size_t(pos_) + buf.size()) node_->data.resize(pos_ + buf.size());
    std::memcpy(node_->data.data() + pos_, buf.data(), buf.size());
    // The remembered type was derived from the old contents, so it must go when they change.
    node_->sniffed.clear();
    pos_ += int64_t(buf.size());
    return buf.size();
  }

  tolmfs::FastPaths* Fast() override { return fs_.fast_ ? this : nullptr; }

  bool ReaddirNames(std::vector<std::string>* names, Error* err) override {
    std::lock_guard lock(fs_.mu_);
    names->clear();
    if (!node_->dir) {
      *err = Error::FromErrno("readdirent", name_, ENOTDIR);
      return true;
    }
    for (; listed_ < node_->children.size(); ++listed_)
      names->push_back(node_->children[listed_].first);
    // Only successful listings are counted; the ENOTDIR answer above also returns true but leaves
    // the counter alone.
    fs_.count(MemFS::Hook::kReaddirNames);
    return true;
  }

  bool Content(std::string_view* bytes) override {
    std::lock_guard lock(fs_.mu_);
    if (node_->dir) return false;
    // A copy: the node may be written while the answer is still sent.
    content_ = node_->data;
    *bytes = content_;
    // The view points into this MemFile's own copy, so it holds until the next Content call or the
    // end of the file object.
    fs_.count(MemFS::Hook::kContent);
    return true;
  }

  bool KnownType(std::string* type) override {
    std::lock_guard lock(fs_.mu_);
    if (node_->sniffed.empty()) return false;
    *type = node_->sniffed;
    fs_.count(MemFS::Hook::kKnownType);
    return true;
  }

  void SniffedType(std::string_view type) override {
    std::lock_guard lock(fs_.mu_);
    // Stored in the node, not in the open file, so later opens and other links to the node find it
    // too.
    node_->sniffed = type;
  }

 private:
  MemFS& fs_;
  std::shared_ptr<Node> node_;
  std::string name_;
  bool writable_;
  int64_t pos_ = 0;
  std::size_t listed_ = 0;
  std::string content_;
};

MemFS::MemFS() {
  root_ = newNode(true, {});
}

MemFS::~MemFS() {
  // Walk every node once (by address) and drop its children, so that a
  // folder linked into itself does not keep itself alive.
  std::vector<std::shared_ptr<Node>> todo{root_};
  std::unordered_set<const Node*> seen;
  while (!todo.empty()) {
    std::shared_ptr<Node> n = std::move(todo.back());
    todo.pop_back();
    // A node reached again, through a link or a loop, is skipped here; without this test a cycle
    // of links could be walked more than once.
    if (!n || !seen.insert(n.get()).second) continue;
    for (auto& child : n->children) todo.push_back(std::move(child.second));
    n->children.clear();
  }
}

long MemFS::FastUses() const {
  long all = 0;
  for (const auto& n : fastUses_) all += n.load();
  return all;
}

long MemFS::LiveEntryInfos() {
  return liveInfos.load();
}

tolmfs::EntryInfoPtr MemFS::Info(std::string name, const Node& node) {
  return std::make_shared<MemInfo>(std::move(name), node);
}

// Numbers are handed out in order and not reused, the root getting 1. Callers hold the mutex,
// except the constructor, where nothing else can reach the object yet.
std::shared_ptr<Node> MemFS::newNode(bool dir, platform::Time mtime) {
  auto n = std::make_shared<Node>();
  n->dir = dir;
  n->mtime = mtime;
  n->perm = dir ? 0755 : 0644;
  n->ino = nextIno_++;
  return n;
}

// The caller must hold mu_, which is not recursive. The root path gives root_; a missing element,
// or a file where a folder is needed, gives null.
std::shared_ptr<Node> MemFS::find(std::string_view p) const {
  std::shared_ptr<Node> n = root_;
  for (const std::string& part : split(p)) {
    if (!n->dir) return nullptr;
    n = child(*n, part);
    if (!n) return nullptr;
  }
  return n;
}

std::shared_ptr<Node> MemFS::parentOf(std::string_view p, std::string* base) const {
  std::vector<std::string> parts = split(p);
  if (parts.empty()) return nullptr;
  *base = parts.back();
  std::shared_ptr<Node> n = root_;
  // Stops before the last element, which need not exist: for "/a/b/c" it walks a and b, and base
  // is "c". The root has no parent and has already returned null.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!n->dir) return nullptr;
    n = child(*n, parts[i]);
    if (!n) return nullptr;
  }
  return n->dir ? n : nullptr;
}

Error MemFS::AddDir(std::string_view p, platform::Time mtime) {
  std::lock_guard lock(mu_);
  std::string base;
  std::shared_ptr<Node> parent = parentOf(p, &base);
  if (!parent) return notFound();
  if (child(*parent, base)) return Error::Of(tolmfs::AlreadyExists);
  parent->children.emplace_back(base, newNode(true, mtime));
  return {};
}

Error MemFS::AddFile(std::string_view p, std::string_view data, platform::Time mtime) {
  std::lock_guard lock(mu_);
  std::string base;
  std::shared_ptr<Node> parent = parentOf(p, &base);
  if (!parent) return notFound();
  if (child(*parent, base)) return Error::Of(tolmfs::AlreadyExists);
  auto n = newNode(false, mtime);
  n->data = std::string(data);
  parent->children.emplace_back(base, std::move(n));
  return {};
}

Error MemFS::Link(std::string_view p, std::string_view target) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Node> t = find(target);
  std::string base;
  std::shared_ptr<Node> parent = parentOf(p, &base);
  if (!t || !parent) return notFound();
  if (child(*parent, base)) return Error::Of(tolmfs::AlreadyExists);
  // Both names now share one node, with the same inode number and contents. Linking "/a/loop" to
  // "/a" makes the folder its own child.
  parent->children.emplace_back(base, std::move(t));
  return {};
}

Error MemFS::Mkdir(const tolmfs::RequestContext&, std::string_view name, tolmfs::FileMode perm) {
  Error err = AddDir(name, platform::Now());
  if (!err) {
    std::lock_guard lock(mu_);
    // Replaces the default from newNode, keeping only the permission bits of perm.
    find(name)->perm = perm & tolmfs::ModePerm;
  }
  return err;
}

tolmfs::DavFilePtr MemFS::OpenFile(const tolmfs::RequestContext&, std::string_view name,
                                   tolmfs::OpenFlags flag, tolmfs::FileMode perm, Error* err) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Node> n = find(name);
  // The access mode is a field of values, not separate bits, so it has to be masked before
  // comparing.
  const bool writable = (flag & O_ACCMODE) != O_RDONLY;
  if (n && (flag & O_CREAT) && (flag & O_EXCL)) {
    *err = Error::Of(tolmfs::AlreadyExists);
    return nullptr;
  }
  if (!n) {
    std::string base;
    std::shared_ptr<Node> parent = parentOf(name, &base);
    // A missing file is made only with O_CREAT and an existing parent; both other cases report
    // NotFound.
    if (!(flag & O_CREAT) || !parent) {
      *err = notFound();
      return nullptr;
    }
    n = newNode(false, platform::Now());
    n->perm = perm & tolmfs::ModePerm;
    parent->children.emplace_back(base, n);
  }
  // Folders may be opened for reading only, which is how they get listed.
  if (writable && n->dir) {
    *err = Error::FromErrno("open", name, EISDIR);
    return nullptr;
  }
  if (writable && (flag & O_TRUNC)) n->data.clear();
  if (writable) n->mtime = platform::Now();
  return std::make_unique<MemFile>(*this, n, path::Clean("/" + std::string(name)), writable);
}

Error MemFS::RemoveAll(const tolmfs::RequestContext&, std::string_view name) {
  std::lock_guard lock(mu_);
  std::string base;
  std::shared_ptr<Node> parent = parentOf(name, &base);
  // A missing parent counts as success, as does a missing last element, for which erase_if finds
  // nothing. Only the root is refused.
  if (!parent) return split(name).empty() ? Error::Of(tolmfs::InvalidArgument) : Error{};
  std::erase_if(parent->children, [&](const auto& c) { return c.first == base; });
  return {};
}

Error MemFS::Rename(const tolmfs::RequestContext&, std::string_view oldName,
                    std::string_view newName) {
  std::lock_guard lock(mu_);
  std::string oldBase, newBase;
  std::shared_ptr<Node> from = parentOf(oldName, &oldBase);
  std::shared_ptr<Node> to = parentOf(newName, &newBase);
  if (!from || !to) return split(oldName).empty() ? Error::Of(tolmfs::InvalidArgument) : notFound();
  // Holding the node here keeps it alive while its entry is erased. It is looked up before any
  // erasing, so a missing source leaves the target untouched.
  std::shared_ptr<Node> n = child(*from, oldBase);
  if (!n) return notFound();
  std::erase_if(from->children, [&](const auto& c) { return c.first == oldBase; });
  // Whatever held the new name is dropped, and the moved node goes to the end of the folder's
  // listing order.
  std::erase_if(to->children, [&](const auto& c) { return c.first == newBase; });
  to->children.emplace_back(newBase, std::move(n));
  return {};
}

Error MemFS::Replace(const tolmfs::RequestContext& ctx, std::string_view oldName,
                     std::string_view newName, Error* leftover) {
  *leftover = {};
  // Takes no lock here, because Rename locks the same mutex itself.
  return Rename(ctx, oldName, newName);
}

tolmfs::EntryInfoPtr MemFS::Stat(const tolmfs::RequestContext&, std::string_view name, Error* err) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Node> n = find(name);
  if (!n) {
    *err = notFound();
    return nullptr;
  }
  return Info(path::Base(path::Clean("/" + std::string(name))), *n);
}

}  // namespace testing_support
