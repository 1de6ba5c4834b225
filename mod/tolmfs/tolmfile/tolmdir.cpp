/*
 * Maps names under a prefix onto one disk folder. A call cleans its name, cuts the prefix off,
 * writes trace lines to the sink and hands the rest to dir, which does the disk work. With
 * ReadOnly set, changing calls are still traced but end in EACCES before dir is asked to change
 * anything. WayOf runs the same steps ahead of time and stores the path and the trace text instead
 * of sending them to the sink.
 */
#include "mod/tolmfs/tolmfile/tolmdir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "platform/path/path.h"

namespace tolmfile {

namespace {

// The trace texts of the folder router.
constexpr std::string_view kTag = "[Tolmdir]";
constexpr std::string_view kMkdir = "Mkdir called to ";
constexpr std::string_view kOpenFile = "OpenFile called to ";
constexpr std::string_view kRemoveAll = "RemoveAll called to ";
constexpr std::string_view kRenameFrom = "Rename called from ";
constexpr std::string_view kRenameTo = " to ";
constexpr std::string_view kStat = "Stat called to ";

// "[Tolmdir] <Prefix> <cleaned> <result>", the line of CleanPrefix.
std::array<std::string_view, 7> cleanedLine(std::string_view prefix, std::string_view cleaned,
                                            size_t cut) {
  // The views point into the caller's strings, so the line has to be written before cleaned is
  // changed. The last one is what remains after the prefix.
  return {kTag, " ", prefix, " ", cleaned, " ", cleaned.substr(cut)};
}

// "[Tolmdir] <call><name>", the line of each call but Rename.
std::array<std::string_view, 4> callLine(std::string_view call, std::string_view name) {
  return {kTag, " ", call, name};
}

bool writes(OpenFlags flag) {
  // The access mode is a field of its own and not a single bit, hence the mask. Creating,
  // truncating and appending count as writes even with O_RDONLY, since an open with O_CREAT or
  // O_TRUNC can change the disk by itself.
  return (flag & O_ACCMODE) != O_RDONLY || (flag & (O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

}  // namespace

// dir is built from the member DiskPath, as the parameter has been moved from. Members are
// initialised in the order of their declaration, so DiskPath must stay declared before dir.
RouterDir::RouterDir(std::string prefix, std::string diskPath, bool readOnly)
    : Prefix(std::move(prefix)), DiskPath(std::move(diskPath)), ReadOnly(readOnly), dir(DiskPath) {}

// Leaves the cleaned name with a slash at its end in cleaned and returns how many characters of it
// the prefix takes. The slash lets a prefix such as "/web/" match the folder's own name "/web",
// while "/website/" does not match. A name outside the prefix gives 0 and is passed on whole.
size_t RouterDir::cleanInto(std::string_view name, std::string& cleaned) const {
  cleaned.reserve(name.size() + 1);
  path::AppendClean(cleaned, name);
  cleaned.push_back('/');
  return std::string_view(cleaned).starts_with(Prefix) ? Prefix.size() : 0;
}

std::string RouterDir::CleanPrefix(std::string_view name) {
  // One buffer holds the cleaned name, the trace line shows it and the
  // result is made from it in place.
  std::string cleaned;
  const size_t cut = cleanInto(name, cleaned);
  sink->LineOf(cleanedLine(Prefix, cleaned, cut));
  cleaned.erase(0, cut);
  return cleaned;
}

void RouterDir::traceCall(const tolmfs::LineOut& out, std::string_view call,
                          std::string_view cleaned, size_t cut) const {
  out(cleanedLine(Prefix, cleaned, cut));
  out(callLine(call, cleaned.substr(cut)));
}

// The common start of the calls that take one name: traces the call and returns the name without
// the prefix. The erase comes after the trace, whose lines still view the uncut buffer.
std::string RouterDir::enter(std::string_view call, std::string_view name) {
  std::string cleaned;
  const size_t cut = cleanInto(name, cleaned);
  traceCall(tolmfs::LineOut(*sink), call, cleaned, cut);
  cleaned.erase(0, cut);
  return cleaned;
}

bool RouterDir::WayOf(std::string_view name, bool traced, Way* way) const {
  std::string cleaned;
  const size_t cut = cleanInto(name, cleaned);
  // Lines with a control character are the long way's to write.
  if (traced && (logx::HasControl(cleaned) || logx::HasControl(Prefix))) return false;
  Error err;
  // Resolved without the prefix, just as the real call would do it. A name that does not resolve
  // gives false, which leaves the error to the ordinary call.
  way->localPath = dir.Resolve(std::string_view(cleaned).substr(cut), &err);
  if (err) return false;
  way->openLines.clear();
  way->statLines.clear();
  if (!traced) return true;
  traceCall(tolmfs::LineOut(way->openLines), kOpenFile, cleaned, cut);
  traceCall(tolmfs::LineOut(way->statLines), kStat, cleaned, cut);
  return true;
}

// Gives no error when writing is allowed. Otherwise the name is resolved just so that the refusal
// can show the disk path, and a name that fails to resolve returns that error instead of EACCES.
Error RouterDir::refuseWrite(std::string_view op, std::string_view name) const {
  if (!ReadOnly) return {};
  Error err;
  std::string p = dir.Resolve(name, &err);
  if (err) return err;
  return Error::FromErrno(op, p, EACCES);
}

Error RouterDir::Mkdir(const RequestContext& ctx, std::string_view name, FileMode perm) {
  std::string n = enter(kMkdir, name);
  if (Error err = refuseWrite("mkdir", n)) return err;
  return dir.Mkdir(ctx, n, perm);
}

DavFilePtr RouterDir::OpenFile(const RequestContext& ctx, std::string_view name, OpenFlags flag,
                               FileMode perm, Error* err) {
  std::string n = enter(kOpenFile, name);
  // Plain reads skip the check, so a read-only folder can still be opened and listed.
  if (writes(flag)) {
    *err = refuseWrite("open", n);
    if (*err) return nullptr;
  }
  return dir.OpenFile(ctx, n, flag, perm, err);
}

Error RouterDir::RemoveAll(const RequestContext& ctx, std::string_view name) {
  std::string n = enter(kRemoveAll, name);
  if (Error err = refuseWrite("remove", n)) return err;
  return dir.RemoveAll(ctx, n);
}

Error RouterDir::Rename(const RequestContext& ctx, std::string_view oldName,
                        std::string_view newName) {
  // The null leftover is what tells moveWithin to rename and not to replace.
  return moveWithin(ctx, oldName, newName, nullptr);
}

Error RouterDir::Replace(const RequestContext& ctx, std::string_view oldName,
                         std::string_view newName, Error* leftover) {
  *leftover = {};
  return moveWithin(ctx, oldName, newName, leftover);
}

// Shared by Rename and Replace. The trace has three lines: one for each cleaned name, old before
// new, then the rename itself.
Error RouterDir::moveWithin(const RequestContext& ctx, std::string_view oldName,
                            std::string_view newName, Error* leftover) {
  std::string o = CleanPrefix(oldName);
  std::string n = CleanPrefix(newName);
  sink->LineOf({kTag, " ", kRenameFrom, o, kRenameTo, n});
  // Both paths are resolved for the error text alone; if both fail, the old name's error is the
  // one returned.
  if (ReadOnly) {
    Error err;
    std::string op = dir.Resolve(o, &err);
    if (err) return err;
    std::string np = dir.Resolve(n, &err);
    if (err) return err;
    return Error::FromErrno2("rename", op, np, EACCES);
  }
  if (leftover != nullptr) return dir.Replace(ctx, o, n, leftover);
  return dir.Rename(ctx, o, n);
}

Error RouterDir::MoveTo(const RequestContext& ctx, std::string_view oldName, RouterDir& to,
                        std::string_view newName, Error* leftover) {
  if (leftover != nullptr) *leftover = {};
  std::string o = CleanPrefix(oldName);
  // The new name is cut by the target's prefix and its line goes to the target's sink, while the
  // rename line below goes to this one's.
  std::string n = to.CleanPrefix(newName);
  sink->LineOf({kTag, " ", kRenameFrom, o, kRenameTo, n});
  // A move takes the entry out of one folder and puts it into the other, so either one being
  // read-only refuses it.
  if (ReadOnly || to.ReadOnly) {
    Error err;
    std::string op = dir.Resolve(o, &err);
    if (err) return err;
    std::string np = to.dir.Resolve(n, &err);
    if (err) return err;
    return Error::FromErrno2("rename", op, np, EACCES);
  }
  return dir.MoveTo(ctx, o, to.dir, n, leftover);
}

tolmfs::EntryInfoPtr RouterDir::Stat(const RequestContext& ctx, std::string_view name, Error* err) {
  std::string n = enter(kStat, name);
  return dir.Stat(ctx, n, err);
}

std::unique_ptr<RouterDir> CreateRouterFromDir(std::string_view dir, std::string_view prefix,
                                               bool readonly, Error* err) {
  *err = {};
  // stat needs a NUL-terminated string, which a string_view does not promise.
  std::string d(dir);
  struct stat st;
  if (::stat(d.c_str(), &st) != 0) {
    Error statErr = Error::FromErrno("stat", d, errno);
    // Only a missing folder stops the router; anything else shows up
    // later, on the request that meets it.
    if (Is(statErr, tolmfs::NotFound)) {
      *err = statErr;
      return nullptr;
    }
  }
  return std::make_unique<RouterDir>(std::string(prefix), d, readonly);
}

}  // namespace tolmfile
