#include "mod/webdav/walk.h"

#include <optional>
#include <vector>

#include "mod/tolmfs/fastpaths.h"
#include "mod/webdav/file_source.h"
#include "platform/base/cooperate.h"
#include "platform/path/path.h"

namespace webdav {

namespace {

const platform::Kind kSkip{"webdav: skip"};

struct Level {
  std::string path;
  std::optional<tolmfs::StatData> id;  // to recognise an ancestor again
  std::vector<std::string> names;
  std::size_t next = 0;
  // path with a "/" after it, when joining a plain name to it gives a
  // clean path as it stands (path::Join would only check it again);
  // empty otherwise.
  std::string base;
};

// Whether cleaning keeps the name as an element of its own.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// What Join(dir, name) is for every plain name, when that is dir, a "/"
// and the name: the elements of dir are what decides, so one name tells.
std::string joinBase(const std::string& dir) {
  std::string base = dir;
  if (!base.ends_with('/')) base.push_back('/');
  return path::Join(dir, "x") == base + "x" ? base : std::string();
}

std::string childPath(const Level& l, const std::string& name) {
  if (!l.base.empty() && plainName(name)) return l.base + name;
  return path::Join(l.path, name);
}

std::optional<tolmfs::StatData> idOf(const tolmfs::EntryInfo& info) {
  if (const tolmfs::StatData* sys = info.Sys()) return *sys;
  return std::nullopt;
}

bool isAncestor(const std::vector<Level>& stack, const tolmfs::EntryInfo& info) {
  std::optional<tolmfs::StatData> id = idOf(info);
  if (!id) return false;
  for (const Level& l : stack)
    if (l.id && l.id->dev == id->dev && l.id->ino == id->ino) return true;
  return false;
}

// A listing's name that refers to the folder itself or its parent would
// only lead the walk back up.
bool selfOrParent(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return name.empty() || name == "." || name == "..";
}

// Lists the collection's child names; the open file is closed at once.
std::vector<std::string> list(tolmfs::FlowRouter& fs, const tolmfs::RequestContext& ctx,
                              const std::string& path, platform::Error* err) {
  std::vector<std::string> names;
  tolmfs::DavFilePtr dir = fs.OpenFile(ctx, path, O_RDONLY, 0, err);
  if (*err) return names;
  FileCloser closer(dir);
  names = tolmfs::ReaddirNames(*dir, err);
  if (*err) return {};
  std::erase_if(names, selfOrParent);
  return names;
}

}  // namespace

platform::Error SkipError() {
  return platform::Error::Of(kSkip);
}
bool IsSkip(const platform::Error& err) {
  return platform::Is(err, kSkip);
}

platform::Error Walk(tolmfs::FlowRouter& fs, const tolmfs::RequestContext& ctx,
                     const std::string& path, const tolmfs::EntryInfoPtr& info, Depth depth,
                     const Visitor& visit) {
  if (platform::Error e = visit(path, info, {})) return IsSkip(e) ? platform::Error{} : e;
  if (!info->IsDir() || depth == Depth::Zero) return {};

  std::vector<Level> stack;
  // Opens one more level. A listing that fails is visited again with its
  // error; the collection stays reported, without children.
  auto open = [&](const std::string& dirPath, const tolmfs::EntryInfo& dirInfo) {
    platform::Error err;
    std::vector<std::string> names = list(fs, ctx, dirPath, &err);
    if (err) {
      platform::Error e = visit(dirPath, nullptr, err);
      return IsSkip(e) ? platform::Error{} : e;
    }
    stack.push_back(Level{dirPath, idOf(dirInfo), std::move(names), 0, joinBase(dirPath)});
    return platform::Error{};
  };

  if (platform::Error e = open(path, *info)) return e;
  // Depth 1 reaches the direct children only; infinity has no limit.
  const bool descend = depth == Depth::Infinity;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    // A client that reads as fast as the answer is written never makes a
    // write wait, so the walk gives the loop its turns itself.
    platform::Pace();
    std::string child = childPath(top, top.names[top.next++]);
    // The listing gives only the name; the entry is looked up afresh.
    platform::Error err;
    tolmfs::EntryInfoPtr childInfo = fs.Stat(ctx, child, &err);
    if (!err && !childInfo) err = platform::Error::Of(tolmfs::NotFound);
    platform::Error e = visit(child, err ? nullptr : childInfo, err);
    if (IsSkip(e)) continue;
    if (e) return e;
    if (err || !descend || !childInfo->IsDir() || isAncestor(stack, *childInfo)) continue;
    if ((e = open(child, *childInfo))) return e;
  }
  return {};
}

}  // namespace webdav
