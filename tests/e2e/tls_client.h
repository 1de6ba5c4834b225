// The end-to-end client over TLS (OpenSSL), and the certificate files the
// TLS tests give the server.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "tests/e2e/harness.h"

namespace e2e {

// A fresh self-signed certificate for 127.0.0.1 and localhost (EC P-256,
// made with the openssl command) and its key, written as cert.pem and
// key.pem into folder. Fails the test when the command fails.
void MakeCertificate(const std::string& folder, const std::string& certName = "cert.pem",
                     const std::string& keyName = "key.pem");

// A Conn that speaks TLS: connects, then completes the handshake trusting
// only caFile (and checking that the certificate names 127.0.0.1). ok()
// tells whether the handshake succeeded. version, when given, is the only
// protocol version offered (TLS1_2_VERSION).
class TlsConn : public Conn {
 public:
  TlsConn(int port, const std::string& caFile, int version = 0);
  ~TlsConn() override;

  bool ok() const { return ok_; }
  // The protocol version the handshake agreed on ("TLSv1.3").
  std::string Version() const;
  // Whether the server's last act was a close alert (rather than a bare
  // end of the connection).
  bool SawCloseNotify() const;
  // Sends a key update that asks the server for one in return (TLS 1.3):
  // records that carry no request.
  bool KeyUpdate();

 protected:
  void SendBytes(std::string_view bytes) override;
  ssize_t RecvBytes(char* buf, size_t n) override;
  bool WaitReadable(std::chrono::milliseconds limit) override;

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

}  // namespace e2e
