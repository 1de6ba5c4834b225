#include "reload.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "conf/auth.h"
#include "front.h"
#include "platform/base/error.h"
#include "platform/base/signals.h"
#include "platform/log/log.h"

namespace startup {

namespace {

// Whether standard output goes nowhere, so that trace lines need not be made.
bool stdoutDiscarded() {
  struct stat out, null;
  return fstat(STDOUT_FILENO, &out) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(out.st_mode) &&
         out.st_rdev == null.st_rdev;
}

// Re-reads the file and applies what may change while serving: the shares
// and the trace. A file that fails to load changes nothing.
void reload(Running& run) {
  std::lock_guard lock(run.mu);
  platform::Error err;
  conf::ConfigPtr next = conf::Load(run.folder, &err);
  if (!err && next == nullptr)
    err = platform::Error::New(conf::FilePath(run.folder) + ": " + platform::Error::Reason(ENOENT));
  std::vector<Served> made;
  if (!err) {
    std::vector<conf::Share> wanted = SharesOf(next.get());
    // Unchanged shares keep their workers; only new or changed ones are made.
    std::vector<conf::Share> fresh;
    for (const conf::Share& s : wanted) {
      bool kept = false;
      for (const Served& old : run.shares) kept = kept || SameShare(old.share, s);
      if (!kept) fresh.push_back(s);
    }
    made = MakeWorkers(next.get(), fresh, &err);
  }
  // Listen addresses stay until the next start: users take effect now.
  if (!err) {
    if (std::string refused = conf::PlainHttpRefusal(*next, run.addresses, run.tls);
        !refused.empty())
      err = platform::Error::New(refused);
  }
  if (err) {
    logx::Printf("config: reload failed, the running configuration stays: " + err.Text());
    return;
  }
  std::vector<Served> now;
  for (const conf::Share& s : SharesOf(next.get())) {
    for (Served& old : run.shares)
      if (SameShare(old.share, s)) now.push_back(old);
    for (Served& m : made)
      if (SameShare(m.share, s)) now.push_back(m);
  }
  std::vector<std::string> removed;
  for (const Served& old : run.shares) {
    bool stays = false;
    for (const Served& n : now) stays = stays || n.share.name == old.share.name;
    if (!stays) removed.push_back("/" + old.share.name);
  }
  std::vector<tolmfs::WorkerPtr> added;
  for (const Served& m : made) added.push_back(m.worker);
  run.server->ReplaceWorkers(removed, added);
  // The locks of a share that is gone, or now served from another folder,
  // go with it.
  for (const std::string& root : removed) run.server->EndLocksOf(root);
  for (const Served& m : made)
    for (const Served& old : run.shares)
      if (old.share.name == m.share.name && old.share.path != m.share.path)
        run.server->EndLocksOf("/" + m.share.name);
  run.gate->Apply(*next);
  logx::SetTrace(TraceWanted(next.get()));
  PublishFront(*next);
  if (next->listen.size() != run.config->listen.size() || next->tls.cert != run.config->tls.cert ||
      next->tls.key != run.config->tls.key)
    logx::Printf("config: listen and tls take effect at the next start");
  if (next->locks.store != run.config->locks.store ||
      next->locks.prefix != run.config->locks.prefix ||
      next->locks.maxTimeout != run.config->locks.maxTimeout)
    logx::Printf("config: locks take effect at the next start");
  if (!(next->limits == run.config->limits))
    logx::Printf("config: limits take effect at the next start");
  run.shares = std::move(now);
  run.config = std::move(next);
  logx::Printf("config: reloaded " + run.config->file);
}

}  // namespace

bool TraceWanted(const conf::Config* cfg) {
  return (cfg == nullptr || cfg->trace) && !stdoutDiscarded();
}

void WatchReload(Running& run) {
  platform::OnSignal(SIGHUP, [&run] { reload(run); });
}

}  // namespace startup
