// TlsConfig: what a server needs to speak TLS (1.2 and 1.3): its
// certificate chain and private key, loaded once from PEM files.
//
// Loading reads both files itself, so a failure names the file and the
// system's reason; the key's bytes are wiped once the key is parsed and
// never appear in an error text. Immutable once loaded and safe to share
// between threads (connections of every event loop use it).
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"

namespace http {

class TlsConfig {
 public:
  // Loads the chain of certFile (the server's certificate first, then the
  // certificates that sign it) and the unencrypted private key of keyFile.
  // On failure returns null and sets *err to one line:
  //   "tls: CERTFILE: <reason>" (reason: the system's, for example "no such
  //   file or directory", or "no PEM certificate in it"), the same for
  //   KEYFILE ("no PEM private key in it", "the key is encrypted; a key
  //   without a passphrase is needed"), or "tls: KEYFILE does not match
  //   CERTFILE".
  static std::shared_ptr<const TlsConfig> Load(const std::string& certFile,
                                               const std::string& keyFile, platform::Error* err);

  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  struct Impl;
  // The transport's view (an asio::ssl::context).
  Impl& impl() const { return *impl_; }

 private:
  explicit TlsConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
