#include "def.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string_view>
#include <vector>

#include "embedded.h"
#include "mod/tolmfs/tolmfs.h"
#include "mod/tolmfs/tolmworker/tolmworker.h"
#include "platform/base/error.h"
#include "platform/base/signals.h"
#include "platform/flag/flag.h"
#include "platform/http/mux.h"
#include "platform/log/log.h"
#include "platform/server/server.h"
#include "platform/server/tls.h"
#include "platform/static/fileserver.h"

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

// The built-in root folders, registered in this order.
struct RootFolder {
  const char* nodeName;
  const char* localFolder;
};
constexpr RootFolder kRootFolders[] = {{"test", "./web"}, {"test2", "./mod"}};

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

}  // namespace

namespace {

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

  // 3. The configuration folder, and with -s the TLS files in it: a
  // failure ends start-up before anything listens.
  const std::string configFolder = config.empty() ? "./config" : config;
  if (!EnsureConfigFolder(configFolder)) return 1;
  std::shared_ptr<const http::TlsConfig> tls;
  if (serveSecure) {
    platform::Error err;
    tls = http::TlsConfig::Load(InFolder(configFolder, kCertFile), InFolder(configFolder, kKeyFile),
                                &err);
    if (!tls) {
      logx::Stderr(err.Text() + "\n");
      return 1;
    }
  }

  // 4. The share.
  http::ServeMux mux;
  std::unique_ptr<tolmfs::Server> thisServer =
      tolmfs::NewWebdavInterfaceServer(std::string(kSharePrefix));
  for (const auto& folder : kRootFolders) {
    platform::Error err;
    auto worker = tolmworker::NewWorker(folder.nodeName, folder.localFolder, &err);
    if (err) {
      logx::Stderr(err.Text() + "\n");
      return 2;
    }
    thisServer->AddWorker(worker);
  }
  mux.Handle(std::string(kSharePrefix), thisServer->Handler());

  // 5. The web front.
  mux.Handle("/", http::FileServer(pageTree));
  for (const auto& p : kPlaceholders) {
    std::string_view text = p.text;
    mux.Handle(p.pattern, [text](http::ResponseWriter& w, http::Request&) { w.Write(text); });
  }

  // 6 and 7. Listen and serve, until the listener fails or a stop signal.
  std::string addr(":");
  addr += std::to_string(httpPort);
  logx::Stdout(std::string(kStarting) + addr + "\n");
  platform::Error err;
  std::unique_ptr<http::Listener> listener = http::Listener::Listen(addr, &err);
  if (listener) {
    listener->SetTls(std::move(tls));
    for (int signo : kStopSignals)
      platform::OnSignal(signo, [signo, &listener] { StopServing(*listener, signo); });
    err = listener->Serve(mux.AsHandler());
    if (stopSignalled) return 0;
  }
  logx::Stderr(std::string(kServeError) + err.Text() + "\n");
  return 1;
}
