// The flag parser on arbitrary arguments: the input split at newlines is
// the argument list. An error always writes a message and the usage; help
// writes the usage; success writes nothing. Quote gives a quoted string
// with no control bytes in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flag/flag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    args.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  if (!in.empty() && in.back() == '\n') args.pop_back();

  int64_t port = 8080, n = 0;
  bool dev = false, secure = true;
  std::string config = "/etc/x", name;
  flag::FlagSet fs("tolmfsd");
  fs.Int64(&port, "p", "Port to serve on");
  fs.Int64(&n, "n", "A count");
  fs.Bool(&dev, "dev", "Development mode");
  fs.Bool(&secure, "s", "Serve securely");
  fs.String(&config, "c", "Config folder");
  fs.String(&name, "name", "A name");
  std::string err;
  switch (fs.Parse(args, &err)) {
    case flag::ParseOutcome::kOk:
      if (!err.empty()) std::abort();
      break;
    case flag::ParseOutcome::kHelp:
      if (err.find("Usage of tolmfsd:\n") == std::string::npos) std::abort();
      break;
    case flag::ParseOutcome::kError:
      if (err.empty() || err.find("Usage of tolmfsd:\n") == std::string::npos) std::abort();
      break;
  }

  std::string q = flag::Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  for (char c : q) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
