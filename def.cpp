#include "def.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "conf/auth.h"
#include "conf/config.h"
#include "embedded.h"
#include "front.h"
#include "mod/auth/gate.h"
#include "mod/tolmfs/tolmfs.h"
#include "mod/webdav/handler.h"
#include "mod/webdav/locksystem.h"
#include "mod/webdav/redisls.h"
#include "platform/base/error.h"
#include "platform/base/signals.h"
#include "platform/flag/flag.h"
#include "platform/http/mux.h"
#include "platform/log/log.h"
#include "platform/server/server.h"
#include "platform/server/tls.h"
#include "platform/static/fileserver.h"
#include "reload.h"
#include "shares.h"

int64_t httpPort = 9000;
bool devMode = false;
std::string config = "./config";
bool serveSecure = false;

namespace {

// Texts start-up prints.
constexpr std::string_view kDevMode =
    "Development mode enabled. Serving files from ./web directory.";
constexpr std::string_view kProdMode =
    "Production mode enabled. Serving files from embedded filesystem.";
constexpr std::string_view kEmbeddedError = "Error accessing embedded subdirectory: ";
constexpr std::string_view kConfigMissing = "Config folder does not exist. Creating folder at ";
constexpr std::string_view kConfigError = "Error creating config folder: ";
constexpr std::string_view kStarting = "Starting static web server on ";
constexpr std::string_view kServeError = "Error starting server: ";

constexpr std::string_view kSharePrefix = "/disk/";

// With -s: the certificate chain and the private key, PEM files in the
// configuration folder.
constexpr std::string_view kCertFile = "cert.pem";
constexpr std::string_view kKeyFile = "key.pem";

// The placeholder endpoints: each answers every method with its notice.
struct Placeholder {
  const char* pattern;
  const char* text;
};
constexpr Placeholder kPlaceholders[] = {
    {"/meta", "Meta handler not implemented yet\n"},
    {"/cache", "Cache handler not implemented yet\n"},
    {"/thumb", "Thumb handler not implemented yet\n"},
};

// Makes sure the configuration folder exists; false when it could not be made.
bool EnsureConfigFolder(const std::string& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0 || errno != ENOENT) return true;
  logx::Stdout(std::string(kConfigMissing) + folder + "\n");
  if (mkdir(folder.c_str(), 0777) != 0) {
    auto err = platform::Error::FromErrno("mkdir", folder, errno);
    logx::Stderr(std::string(kConfigError) + err.Text() + "\n");
    return false;
  }
  return true;
}

std::string InFolder(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path.append(name);
}

// SIGTERM or SIGINT stops the server: the listener closes, running requests
// get up to kStopGrace to finish, every log line is written, and the process
// exits with 0. A second one ends it at once.
constexpr int kStopSignals[] = {SIGTERM, SIGINT};
constexpr std::chrono::seconds kStopGrace{10};
std::atomic<bool> stopSignalled{false};

void StopServing(http::Listener& listener, int signo) {
  if (stopSignalled.exchange(true)) platform::ExitBySignal(signo);
  listener.Shutdown(kStopGrace);
}

// Every connection and open file takes a descriptor; the soft limit (often
// 1,024) would stop service long before memory runs short.
void raiseDescriptorLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The lock manager a configuration asks for. Tokens are URNs of UUIDs in
// both, so that none is ever given twice, by another instance or after a
// restart. REQUIRES: the store was accepted by conf::Load.
std::shared_ptr<webdav::LockSystem> lockManager(const conf::Config& cfg) {
  webdav::LockLimits limits;
  limits.maxTimeout = cfg.locks.maxTimeout;
  if (cfg.locks.store == conf::kMemoryLocks)
    return webdav::NewMemLS(platform::Now, limits, webdav::TokenForm::Uuid);
  webdav::RedisLSOptions o;
  std::string why;
  redis::ParseAddress(cfg.locks.store, &o.redis.address, &why);
  o.prefix = cfg.locks.prefix;
  o.limits = limits;
  return webdav::NewRedisLS(std::move(o));
}

// The file's [limits] over the transport's own defaults.
void applyLimits(const conf::Limits& l, http::Listener& listener) {
  http::Timeouts t;
  http::Limits lim;
  if (l.idleTimeout) t.idle = std::chrono::seconds(*l.idleTimeout);
  if (l.bodyGrace) t.bodyGrace = std::chrono::seconds(*l.bodyGrace);
  if (l.bodyMinRate) lim.bodyMinRate = *l.bodyMinRate;
  if (l.maxUploads) lim.uploads = std::size_t(*l.maxUploads);
  if (l.headerBudget) lim.headerBytes = std::size_t(*l.headerBudget);
  if (l.maxConnections) lim.connections = std::size_t(*l.maxConnections);
  listener.SetTimeouts(t);
  listener.SetLimits(lim);
}

}  // namespace

int Main(int argc, char** argv) {
  raiseDescriptorLimit();
  // 1. The command line.
  flag::FlagSet flags(argc > 0 ? argv[0] : "tolmfsd");
  flags.Int64(&httpPort, "p", "Port to serve on (Plain HTTP)");
  flags.Bool(&devMode, "dev", "Enable development mode");
  flags.String(&config, "c", "Path to the config folder");
  flags.Bool(&serveSecure, "s", "Serve HTTPS. Default false");
  std::string flagOutput;
  switch (
      flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), &flagOutput)) {
    case flag::ParseOutcome::kOk:
      break;
    case flag::ParseOutcome::kHelp:
      logx::Stderr(flagOutput);
      return 0;
    case flag::ParseOutcome::kError:
      logx::Stderr(flagOutput);
      return 2;
  }

  // 2. The page tree.
  std::shared_ptr<http::PageTree> pageTree;
  if (devMode) {
    logx::Println(kDevMode);
    pageTree = http::NewDirPageTree("./web");
  } else {
    logx::Println(kProdMode);
    platform::Error err;
    pageTree = http::NewEmbeddedPageTree(embedded::EmbeddedFiles())->Sub("web", &err);
    if (err) {
      logx::Stderr(std::string(kEmbeddedError) + err.Text() + "\n");
      return 1;
    }
  }

  // 3. The configuration folder and the file in it, and with -s the TLS
  // files: a failure ends start-up before anything listens.
  const std::string configFolder = config.empty() ? "./config" : config;
  if (!EnsureConfigFolder(configFolder)) return 1;
  platform::Error cfgErr;
  conf::ConfigPtr cfg = conf::Load(configFolder, &cfgErr);
  if (cfgErr) {
    logx::Stderr(cfgErr.Text() + "\n");
    return 1;
  }
  std::shared_ptr<const http::TlsConfig> tls;
  if (serveSecure) {
    platform::Error err;
    std::string cert = cfg ? cfg->tls.cert : InFolder(configFolder, kCertFile);
    std::string key = cfg ? cfg->tls.key : InFolder(configFolder, kKeyFile);
    tls = http::TlsConfig::Load(cert, key, &err);
    if (!tls) {
      logx::Stderr(err.Text() + "\n");
      return 1;
    }
  }
  // Nobody reads the trace when it goes nowhere, or when the file turns it off.
  logx::SetTrace(startup::TraceWanted(cfg.get()));

  // 4. The share.
  http::ServeMux mux;
  std::unique_ptr<tolmfs::Server> thisServer =
      tolmfs::NewWebdavInterfaceServer(std::string(kSharePrefix));
  static startup::Running running;
  {
    platform::Error err;
    running.shares = startup::MakeWorkers(cfg.get(), startup::SharesOf(cfg.get()), &err);
    if (err) {
      logx::Stderr(err.Text() + "\n");
      return cfg && !cfg->shares.empty() ? 1 : 2;
    }
  }
  for (const startup::Served& s : running.shares) thisServer->AddWorker(s.worker);
  // With a file, who may do what is decided in front of the endpoint.
  std::shared_ptr<auth::Gate> gate;
  if (cfg == nullptr) {
    mux.Handle(std::string(kSharePrefix), thisServer->Handler());
  } else {
    startup::PublishFront(*cfg);
    gate = std::make_shared<auth::Gate>(*cfg, std::string(kSharePrefix));
    http::Handler share =
        thisServer->Handler(lockManager(*cfg), startup::DavCompat,
                            [gate](http::ResponseWriter& w, http::Request& r,
                                   const tolmfs::ServeAs& serve) { gate->Serve(w, r, serve); });
    mux.Handle(std::string(kSharePrefix), share);
    std::string_view slashless = kSharePrefix.substr(0, kSharePrefix.size() - 1);
    mux.Handle(std::string(slashless), startup::ShareRootWithoutSlash(kSharePrefix, share));
  }

  // 5. The web front.
  mux.Handle("/", http::FileServer(pageTree));
  for (const auto& p : kPlaceholders) {
    std::string_view text = p.text;
    mux.Handle(p.pattern, [text](http::ResponseWriter& w, http::Request&) { w.Write(text); });
  }

  // 6 and 7. Listen and serve, until the listener fails or a stop signal.
  std::vector<std::string> addrs;
  if (cfg == nullptr || cfg->listen.empty()) {
    addrs.push_back(":" + std::to_string(httpPort));
  } else {
    for (const conf::Listen& l : cfg->listen) {
      // A host alone takes the port of the command line.
      bool hasPort = l.address.starts_with('[') ? l.address.find("]:") != std::string::npos
                                                : l.address.find(':') != std::string::npos;
      addrs.push_back(hasPort ? l.address : l.address + ":" + std::to_string(httpPort));
    }
  }
  platform::Error err;
  std::unique_ptr<http::Listener> listener;
  if (cfg == nullptr) {
    logx::Stdout(std::string(kStarting) + addrs.front() + "\n");
    listener = http::Listener::Listen(addrs.front(), &err);
  } else {
    // Passwords never cross the network in plain text by accident.
    if (std::string refused = conf::PlainHttpRefusal(*cfg, addrs, serveSecure); !refused.empty()) {
      logx::Stderr(refused + "\n");
      return 1;
    }
    // With a file: every address is bound before any serves, and a SIGHUP
    // re-reads the file.
    std::vector<std::string_view> views(addrs.begin(), addrs.end());
    size_t failed = 0;
    listener = http::Listener::ListenAll(views, &err, &failed);
    if (!listener && failed < cfg->listen.size())
      err = platform::Error::New(cfg->At(cfg->listen[failed].where, err.Text()));
    if (listener) {
      applyLimits(cfg->limits, *listener);
      running.folder = configFolder;
      running.config = cfg;
      running.server = thisServer.get();
      running.gate = gate.get();
      running.addresses = addrs;
      running.tls = serveSecure;
      startup::WatchReload(running);
      for (std::string_view a : views) logx::Stdout(std::string(kStarting) + std::string(a) + "\n");
    }
  }
  if (listener) {
    listener->SetTls(std::move(tls));
    // Signals are caught before the server's threads start, so that they
    // inherit the mask and only the watcher takes them.
    for (int signo : kStopSignals)
      platform::OnSignal(signo, [signo, &listener] { StopServing(*listener, signo); });
    err = listener->Serve(cfg == nullptr ? mux.AsHandler() : startup::AnnounceDav(mux.AsHandler()));
    if (stopSignalled) return 0;
  }
  logx::Stderr(std::string(kServeError) + err.Text() + "\n");
  return 1;
}
