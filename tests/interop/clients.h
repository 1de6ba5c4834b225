// Real WebDAV clients (cadaver, curl, litmus) run as child processes against
// a server started by the end-to-end harness. Each call runs one process to
// its end under a time limit; nothing is shared between calls, so calls may
// run from several tests at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace interop {

// What a finished client printed, and how it ended.
struct ClientRun {
  int status = -1;  // exit status; 124 when the time limit ended it, -1 on a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv (argv[0] looked up in PATH) in folder cwd with input on its
// standard input and "NAME=value" entries added to its environment (each
// replacing the variable of that name).
// A run longer than limit is killed (status 124). Throws when the program
// cannot be started at all.
ClientRun RunClient(const std::vector<std::string>& argv, const std::string& cwd,
                    std::string_view input = "", const std::vector<std::string>& env = {},
                    std::chrono::seconds limit = std::chrono::seconds(30));

// Whether a program of that name is found in PATH.
bool Installed(std::string_view program);

// Runs cadaver on url with commands (one per line) on its standard input,
// "quit" appended, no start-up file read. Returns what it printed. env
// entries are added to its environment (HOME, for a .netrc).
std::string Cadaver(const std::string& url, std::string_view commands,
                    const std::vector<std::string>& env = {});

// One answer received by curl.
struct CurlReply {
  int status = 0;       // HTTP status, 0 when curl got no answer
  std::string headers;  // the response head as received
  std::string body;
  std::string error;  // curl's own complaint, if any
  // The first value of a header (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

// Runs curl with args (method, headers, data and URL, as on a command line)
// and returns the answer; the body is kept byte for byte.
CurlReply Curl(const std::vector<std::string>& args);

// The path percent-encoded the way a client writes it in a URL: every byte
// outside the unreserved set and "/" as %XX.
std::string EncodePath(std::string_view path);

// The whole content of a local file, "" when it cannot be read.
std::string ReadBytes(const std::string& path);

}  // namespace interop
