// COPY and MOVE: the checks they share (Destination, host, equal and
// overlapping paths, lock confirmation, Depth, Overwrite), the move, and
// the copy of a resource with everything below it.
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mod/webdav/confirm.h"
#include "mod/webdav/content_copy.h"
#include "mod/webdav/file_source.h"
#include "mod/webdav/method.h"
#include "mod/webdav/origin.h"
#include "mod/webdav/precondition.h"
#include "mod/webdav/texts.h"
#include "mod/webdav/urlref.h"
#include "platform/base/cooperate.h"
#include "platform/path/path.h"

namespace webdav {

namespace {

// The copy stops when the tree is deeper than this below its top.
constexpr int kMaxCopyLevel = 1000;

platform::Error textError(std::string_view t) {
  return platform::Error::New(std::string(t));
}

enum class Kind { Copy, Move };

// What the shared checks establish.
struct Transfer {
  std::string dstResource;  // the destination's resource (ResourceOf)
  std::string dst;          // the destination as the file system names it
  bool infinite = true;     // Depth
  bool overwrite = true;    // Overwrite
};

// One resource lies inside the other, or both are the same.
bool overlap(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (!b.starts_with(a)) return false;
  return b.size() == a.size() || a == "/" || b[a.size()] == '/';
}

Outcome checks(MethodCall& call, Kind kind, Transfer* t, Hold* hold) {
  const http::Header& h = call.r.header;
  std::string_view dest = h.Get("Destination");
  if (dest.empty()) return {400, textError(text::kInvalidDestination)};
  URLRef ref;
  if (!ParseURLRef(dest, &ref)) return {400, textError(text::kInvalidDestination)};
  if (!ref.hostPort.empty() && !NamesThisServer(call, ref))
    return {502, textError(text::kInvalidDestination)};
  if (ref.path.empty()) return {502, textError(text::kInvalidDestination)};
  if (!StripPrefix(call.config.prefix, ref.path, &t->dst))
    return {502, textError(text::kInvalidDestination)};
  if (ref.path == call.r.path) return {403, textError(text::kDestinationEqualsSource)};
  t->dstResource = ResourceOf(call.config, ref.path);
  // A move onto its own parent would remove the source first; a copy into
  // its own subtree would not end before the disk is full.
  if (overlap(call.resource, t->dstResource)) return {403, textError(text::kOverlap)};
  if (call.caller != nullptr) {
    const Rights rights = call.caller->Of(t->dstResource);
    if (Outcome refused = Permit(call, rights, true, true); refused.status) return refused;
  }

  // What is replaced at the destination goes whole, members and all; a
  // moved source leaves with its members.
  // For MOVE an absent Overwrite means T (RFC 4918, 10.6), as clients that
  // leave it out expect; the fixed answer reads it as F.
  std::string_view overwriteValue = h.Get("Overwrite");
  const bool overwrite = kind == Kind::Copy
                             ? overwriteValue != "F"
                             : overwriteValue == "T" || (call.compat && overwriteValue.empty());
  std::optional<std::string_view> source;
  std::vector<Change> changes;
  if (kind == Kind::Move) {
    source = call.resource;
    changes.push_back({call.resource, true});
  }
  changes.push_back({t->dstResource, overwrite});
  if (Outcome refused = ConfirmLocks(call, source, t->dstResource, std::move(changes), hold);
      refused.status)
    return refused;
  // The conditions speak of the source; Overwrite governs the destination.
  if (Outcome failed = CheckPreconditions(call, call.path); failed.status) return failed;

  std::string_view depth = h.Get("Depth");
  bool hasDepth = h.Has("Depth");
  if (kind == Kind::Copy) {
    if (hasDepth && depth != "0" && depth != "infinity")
      return {400, textError(text::kInvalidDepth)};
    t->infinite = depth != "0";
  } else if (hasDepth && depth != "infinity") {
    return {400, textError(text::kInvalidDepth)};
  }
  t->overwrite = overwrite;
  return {};
}

// A hidden name beside dst for the copy that is to replace it,
// ".<name>.tolmfs-copy-<random>", cut to fit one directory entry.
std::string stagingName(const std::string& dst) {
  const std::string clean = path::Clean(dst);
  const std::size_t slash = clean.find_last_of('/');
  std::string name = clean.substr(slash + 1);
  uint64_t word = 0;
  if (::getrandom(&word, sizeof word, GRND_NONBLOCK) != ssize_t(sizeof word)) {
    // No entropy yet (early boot): a name that exists makes the copy fail
    // with 403 before anything changed.
    static std::atomic<uint64_t> counter{0};
    word = counter.fetch_add(1) ^ uint64_t(::getpid()) << 40;
  }
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".tolmfs-copy-%016llx",
                static_cast<unsigned long long>(word));
  const std::size_t room = NAME_MAX - 1 - std::char_traits<char>::length(suffix);
  if (name.size() > room) name.resize(room);
  return clean.substr(0, slash + 1) + "." + name + suffix;
}

// What one resource's copy leaves to do: the names of a collection's
// entries still to copy.
struct Level {
  std::string src, dst;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Copies one resource (a file, or a collection without its entries) and
// returns its status; for a collection to be copied whole, *entries
// receives the names of its entries. Given staged, an existing dst that
// is to be overwritten stays as it is: the resource is made at a new
// hidden name instead, which *staged receives once something is there,
// for the caller to put in dst's place.
Outcome copyResource(MethodCall& call, const std::string& src, const std::string& dst,
                     bool overwrite, bool infinite, int level, std::vector<std::string>* entries,
                     std::string* staged = nullptr) {
  if (level >= kMaxCopyLevel) return {500, textError(text::kRecursionTooDeep)};
  tolmfs::FlowRouter& fs = call.fs();
  platform::Error err;
  tolmfs::DavFilePtr source = fs.OpenFile(call.ctx, src, O_RDONLY, 0, &err);
  if (err) return {platform::Is(err, tolmfs::NotFound) ? 404 : 500, err};
  FileCloser closer(source);
  tolmfs::EntryInfoPtr info = source->Stat(&err);
  if (err) return {platform::Is(err, tolmfs::NotFound) ? 404 : 500, err};
  const tolmfs::FileMode perm = info->Mode() & tolmfs::ModePerm;

  bool created = false;
  bool staging = false;
  std::string at = dst;
  fs.Stat(call.ctx, dst, &err);
  if (platform::Is(err, tolmfs::NotFound)) {
    created = true;
  } else if (err) {
    return {403, err};
  } else if (!overwrite) {
    return {412, platform::Error::Of(tolmfs::AlreadyExists)};
  } else if (staged != nullptr) {
    // A root folder is never replaced, as it is never removed.
    if (call.config.isFixed && call.config.isFixed(ResourceOf(call.config, call.HrefPath(dst))))
      return {403, platform::Error::Of(tolmfs::InvalidArgument)};
    at = stagingName(dst);
    staging = true;
  } else if ((err = fs.RemoveAll(call.ctx, dst)) && !platform::Is(err, tolmfs::NotFound)) {
    return {403, err};
  }

  if (info->IsDir()) {
    if ((err = fs.Mkdir(call.ctx, at, perm))) return {403, err};
    if (staging) *staged = at;
    if (infinite) {
      std::vector<tolmfs::EntryInfoPtr> list = source->Readdir(0, &err);
      if (err) return {403, err};
      entries->reserve(list.size());
      for (const tolmfs::EntryInfoPtr& e : list) entries->push_back(e->Name());
    }
  } else {
    // The hidden name is new: nothing there is ever truncated.
    const int flag = O_RDWR | O_CREAT | O_TRUNC | (staging ? O_EXCL : 0);
    tolmfs::DavFilePtr target = fs.OpenFile(call.ctx, at, flag, perm, &err);
    if (err) return {platform::Is(err, tolmfs::NotFound) ? 409 : 403, err};
    if (staging) *staged = at;
    platform::Error copyErr = CopyContent(*source, *target);
    if (copyErr) target->Discard();
    platform::Error closeErr = target->Close();
    if (copyErr) return {500, copyErr};
    if (closeErr) return {500, closeErr};
  }
  return {created ? 201 : 204, {}};
}

// The copy of a tree, level by level on a stack of its own: a tree of any
// depth runs in a request's small stack, and no source stays open beyond
// its own level's listing.
Outcome copyLevels(MethodCall& call, Level top, Outcome result, bool overwrite) {
  if (result.err || top.names.empty()) return result;
  std::vector<Level> stack;
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    Level& cur = stack.back();
    if (cur.next == cur.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = cur.names[cur.next++];
    Level child{path::Join(cur.src, name), path::Join(cur.dst, name), {}, 0};
    Outcome out =
        copyResource(call, child.src, child.dst, overwrite, true, int(stack.size()), &child.names);
    if (out.err || out.status >= 400) return out;
    if (!child.names.empty()) stack.push_back(std::move(child));
    platform::Pace();
  }
  return result;
}

// An existing destination is replaced only by a whole copy: the copy is
// made under a hidden name beside it and takes its place in one step, and
// only then is the old destination removed. Any failure before leaves the
// destination as it was and removes the partial copy.
Outcome copyTree(MethodCall& call, const std::string& src, const std::string& dst, bool overwrite,
                 bool infinite) {
  Level top{src, dst, {}, 0};
  std::string staged;
  Outcome result = copyResource(call, src, dst, overwrite, infinite, 0, &top.names, &staged);
  if (staged.empty()) return copyLevels(call, std::move(top), std::move(result), overwrite);
  top.dst = staged;
  result = copyLevels(call, std::move(top), std::move(result), overwrite);
  tolmfs::FlowRouter& fs = call.fs();
  platform::Error leftover;
  if (!result.err && result.status < 400) {
    platform::Error err = fs.Replace(call.ctx, staged, dst, &leftover);
    if (!err) return {result.status, leftover};
    result = {403, err};
  }
  fs.RemoveAll(call.ctx, staged);
  return result;
}

Outcome move(MethodCall& call, const Transfer& t) {
  tolmfs::FlowRouter& fs = call.fs();
  // A root folder stays where it is; refused as its rename would be,
  // before the destination is touched.
  if (call.config.isFixed && call.config.isFixed(call.resource))
    return {403, platform::Error::Of(tolmfs::InvalidArgument)};
  platform::Error err;
  fs.Stat(call.ctx, t.dst, &err);
  if (platform::Is(err, tolmfs::NotFound)) {
    // The move will create the destination.
  } else if (err) {
    return {403, err};
  } else if (!t.overwrite) {
    return {412, platform::Error::Of(tolmfs::AlreadyExists)};
  } else {
    // The destination is removed only once the source has taken its place.
    platform::Error leftover;
    if ((err = fs.Replace(call.ctx, call.path, t.dst, &leftover))) return {403, err};
    return {204, leftover};
  }
  if ((err = fs.Rename(call.ctx, call.path, t.dst))) return {403, err};
  return {201, {}};
}

}  // namespace

Outcome HandleCopy(MethodCall& call) {
  Transfer t;
  Hold hold;
  if (Outcome refused = checks(call, Kind::Copy, &t, &hold); refused.status) return refused;
  return copyTree(call, call.path, t.dst, t.overwrite, t.infinite);
}

Outcome HandleMove(MethodCall& call) {
  Transfer t;
  Hold hold;
  if (Outcome refused = checks(call, Kind::Move, &t, &hold); refused.status) return refused;
  Outcome out = move(call, t);
  // The source's locks do not travel with it.
  if (out.status == 201 || out.status == 204) hold.EndLocksAt(call.resource);
  return out;
}

}  // namespace webdav
