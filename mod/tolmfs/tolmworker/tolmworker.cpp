/*
 * Builds the record of one root folder and renders it as trace text. NewWorker settles both paths,
 * has the folder router made from them, and fills a Worker only if that succeeded. Described keeps
 * the first text Describe returns, so the fields must be final before it is called.
 */
#include "mod/tolmfs/tolmworker/tolmworker.h"

#include <unistd.h>

#include <climits>

#include "platform/path/path.h"

namespace tolmworker {

namespace {

constexpr std::string_view kNil = "<nil>";

std::string_view boolText(bool b) {
  return b ? "true" : "false";
}

// The working directory, or "" when it cannot be learned (the folder then
// looks missing to the caller).
std::string workingDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  // Cuts the buffer at the terminator; otherwise its NUL padding would end up inside the joined
  // path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::string absolute(std::string_view p) {
  if (p.starts_with("/")) return path::Clean(p);
  // In /srv, "web" becomes "/srv/web"; with no working directory it becomes "/web".
  return path::Clean(workingDir() + "/" + std::string(p));
}

}  // namespace

std::shared_ptr<Worker> NewWorker(std::string_view nodeName, std::string_view mountPath, Error* err,
                                  bool readOnly) {
  std::string rootPath =
      nodeName.starts_with("/") ? std::string(nodeName) : "/" + std::string(nodeName);
  std::string abs = absolute(mountPath);
  auto router = tolmfile::CreateRouterFromDir(abs, rootPath, readOnly, err);
  // Failure is read from *err, so err must not be null.
  if (*err) return nullptr;
  auto w = std::make_shared<Worker>();
  w->RootPath = std::move(rootPath);
  w->Subpath = std::move(abs);
  w->ReadOnly = readOnly;
  w->Filesystem = std::move(router);
  return w;
}

const std::string& Worker::Described() const {
  // Threads may make the first call together: one renders, the others wait, and afterwards the
  // text is read without a lock.
  std::call_once(describedOnce_, [this] { described_ = Describe(this); });
  return described_;
}

std::string Describe(const Worker* w) {
  if (w == nullptr) return std::string(kNil);
  std::string s = "{RootPath:" + w->RootPath + " DiskUUID:" + w->DiskUUID +
                  " DiskPath:" + w->DiskPath + " Subpath:" + w->Subpath +
                  " ReadOnly:" + std::string(boolText(w->ReadOnly)) +
                  " AutoMount:" + std::string(boolText(w->AutoMount)) + " Filesystem:";
  if (w->Filesystem == nullptr) {
    s.append(kNil);
  } else {
    const tolmfile::RouterDir& r = *w->Filesystem;
    s.append("{Prefix:").append(r.Prefix).append(" DiskPath:").append(r.DiskPath);
    s.append(" ReadOnly:").append(boolText(r.ReadOnly)).append("}");
  }
  return s.append("}");
}

}  // namespace tolmworker
