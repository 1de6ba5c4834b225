// COPY and MOVE: the checks they share (Destination, host, equal and
// overlapping paths, lock confirmation, Depth, Overwrite), the move, and
// the copy of a resource with everything below it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mod/webdav/confirm.h"
#include "mod/webdav/content_copy.h"
#include "mod/webdav/file_source.h"
#include "mod/webdav/method.h"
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
  if (!ref.hostPort.empty() && ref.hostPort != call.r.host)
    return {502, textError(text::kInvalidDestination)};
  if (ref.path.empty()) return {502, textError(text::kInvalidDestination)};
  if (!StripPrefix(call.config.prefix, ref.path, &t->dst))
    return {502, textError(text::kInvalidDestination)};
  if (ref.path == call.r.path) return {403, textError(text::kDestinationEqualsSource)};
  t->dstResource = ResourceOf(call.config, ref.path);
  // A move onto its own parent would remove the source first; a copy into
  // its own subtree would not end before the disk is full.
  if (overlap(call.resource, t->dstResource)) return {403, textError(text::kOverlap)};
  if (call.config.isReadOnly && call.config.isReadOnly(t->dstResource))
    return {403, textError(text::kReadOnlyShare)};

  // What is replaced at the destination goes whole, members and all; a
  // moved source leaves with its members.
  const bool overwrite = kind == Kind::Copy ? h.Get("Overwrite") != "F" : h.Get("Overwrite") == "T";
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

// What one resource's copy leaves to do: the names of a collection's
// entries still to copy.
struct Level {
  std::string src, dst;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Copies one resource (a file, or a collection without its entries) and
// returns its status; for a collection to be copied whole, *entries
// receives the names of its entries.
Outcome copyResource(MethodCall& call, const std::string& src, const std::string& dst,
                     bool overwrite, bool infinite, int level, std::vector<std::string>* entries) {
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
  fs.Stat(call.ctx, dst, &err);
  if (platform::Is(err, tolmfs::NotFound)) {
    created = true;
  } else if (err) {
    return {403, err};
  } else if (!overwrite) {
    return {412, platform::Error::Of(tolmfs::AlreadyExists)};
  } else if ((err = fs.RemoveAll(call.ctx, dst)) && !platform::Is(err, tolmfs::NotFound)) {
    return {403, err};
  }

  if (info->IsDir()) {
    if ((err = fs.Mkdir(call.ctx, dst, perm))) return {403, err};
    if (infinite) {
      std::vector<tolmfs::EntryInfoPtr> list = source->Readdir(0, &err);
      if (err) return {403, err};
      entries->reserve(list.size());
      for (const tolmfs::EntryInfoPtr& e : list) entries->push_back(e->Name());
    }
  } else {
    tolmfs::DavFilePtr target = fs.OpenFile(call.ctx, dst, O_RDWR | O_CREAT | O_TRUNC, perm, &err);
    if (err) return {platform::Is(err, tolmfs::NotFound) ? 409 : 403, err};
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
Outcome copyTree(MethodCall& call, const std::string& src, const std::string& dst, bool overwrite,
                 bool infinite) {
  std::vector<Level> stack;
  Level top{src, dst, {}, 0};
  Outcome result = copyResource(call, src, dst, overwrite, infinite, 0, &top.names);
  if (result.err || top.names.empty()) return result;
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

Outcome move(MethodCall& call, const Transfer& t) {
  tolmfs::FlowRouter& fs = call.fs();
  // A root folder stays where it is; refused as its rename would be,
  // before the destination is touched.
  if (call.config.isFixed && call.config.isFixed(call.resource))
    return {403, platform::Error::Of(tolmfs::InvalidArgument)};
  platform::Error err;
  bool created = false;
  fs.Stat(call.ctx, t.dst, &err);
  if (platform::Is(err, tolmfs::NotFound)) {
    created = true;
  } else if (err) {
    return {403, err};
  } else if (!t.overwrite) {
    return {412, platform::Error::Of(tolmfs::AlreadyExists)};
  } else if ((err = fs.RemoveAll(call.ctx, t.dst))) {
    return {403, err};
  }
  if ((err = fs.Rename(call.ctx, call.path, t.dst))) return {403, err};
  return {created ? 201 : 204, {}};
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
