/*
 * Runs command-line clients as child processes and turns what they leave behind into values a test
 * can check. RunClient does the process work: it feeds input from a file, collects both output
 * streams in files and enforces the time limit. Cadaver and Curl build on it, one by scripting
 * standard input, the other by having curl write head and body to separate files. Every run uses
 * temporary folders of its own, so no state passes from one call to the next.
 */
#include "tests/interop/clients.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/e2e/harness.h"

extern char** environ;

namespace interop {

using namespace std::chrono_literals;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ClientRun RunClient(const std::vector<std::string>& argv, const std::string& cwd,
                    std::string_view input, const std::vector<std::string>& env,
                    std::chrono::seconds limit) {
  // Files instead of pipes: a client that prints a lot cannot block on a full pipe while the loop
  // below only waits for its end.
  e2e::TempDir io;
  std::string in = io.Write("stdin", input), out = io.path() + "/stdout",
              err = io.path() + "/stderr";

  std::vector<std::string> args = argv, vars;
  // An entry of env replaces the variable of that name.
  auto named = [&](std::string_view var) {
    // Compares up to and including the "=", so "HOME=/x" replaces HOME but leaves a variable such
    // as HOMEDIR alone.
    for (const std::string& e : env)
      if (var.substr(0, var.find('=') + 1) == e.substr(0, e.find('=') + 1)) return true;
    return false;
  };
  for (char** e = environ; *e; e++)
    if (!named(*e)) vars.emplace_back(*e);
  vars.insert(vars.end(), env.begin(), env.end());
  // These point into the strings of args and vars, so they are filled only once both vectors are
  // complete; growing one later could leave the pointers dangling.
  std::vector<char*> cargs, cvars;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (auto& v : vars) cvars.push_back(v.data());
  cvars.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child carries out these actions in the order added, so it is already in cwd when it opens
  // the files.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A group of its own, so a client that starts helpers (litmus runs one
  // program per suite) is stopped whole when it overruns.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) below
  // reach its helpers too.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &fa, &attr, cargs.data(), cvars.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));

  ClientRun r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // Asked before the deadline is checked, so a client that has already ended keeps its own
    // status even when the limit has passed.
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      // Waits for the killed child so that it does not remain as a zombie. What it printed until
      // then is still read below.
      waitpid(pid, &st, 0);
      r.status = 124;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  r.out = ReadBytes(out);
  r.err = ReadBytes(err);
  return r;
}

bool Installed(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    // With "/a:/b" this tries /a first, then /b. In the last entry colon is npos, so substr takes
    // all that is left and the loop ends.
    size_t colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + std::string(program);
    if (access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

std::string Cadaver(const std::string& url, std::string_view commands,
                    const std::vector<std::string>& env) {
  e2e::TempDir dir;
  std::string rc = dir.Write("cadaverrc", "");
  std::string script(commands);
  // Without this newline a last command "ls" would run into the next word as "lsquit".
  if (!script.empty() && script.back() != '\n') script += '\n';
  script += "quit\n";
  ClientRun r = RunClient({"cadaver", "-r", rc, url}, dir.path(), script, env);
  return r.out + r.err;
}

std::string CurlReply::Header(std::string_view name) const {
  for (const auto& line : e2e::Lines(headers)) {
    size_t colon = line.find(':');
    // The colon must stand right after a name of this length, so a longer header with the same
    // beginning does not match. A line without a colon, such as the status line, is passed over.
    if (colon != name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
  }
  return "";
}

CurlReply Curl(const std::vector<std::string>& args) {
  e2e::TempDir dir;
  std::string body = dir.path() + "/body", head = dir.path() + "/head";
  // The body goes to a file, so standard output holds just the code from -w. curl prints 000 when
  // no answer came, which atoi turns into 0. -sS hides the progress meter but keeps error
  // messages.
  std::vector<std::string> argv = {"curl", "-sS", "-o", body, "-D", head, "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  ClientRun r = RunClient(argv, dir.path());
  CurlReply reply;
  reply.status = std::atoi(r.out.c_str());
  reply.headers = ReadBytes(head);
  reply.body = ReadBytes(body);
  reply.error = r.err;
  return reply;
}

std::string EncodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give an index of 0 to 15 below. For 0xC3, c >> 4 is 12
  // and c & 15 is 3, which gives "%C3".
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace interop
