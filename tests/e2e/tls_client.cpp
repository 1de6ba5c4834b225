/*
 * The constructor takes the socket that Conn opened, sets up an OpenSSL context and runs the
 * handshake at once, leaving the result in ok_. After that the overridden byte hooks carry the
 * base class's traffic through the same SSL object, so they are of use only when the handshake
 * succeeded. Calls that may fail empty OpenSSL's error queue afterwards, because the queue belongs
 * to the thread and an old entry would distort the next SSL_get_error. MakeCertificate stands
 * apart and runs the openssl command to write the pair that the tests serve.
 */
#include "tests/e2e/tls_client.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>

namespace e2e {

void MakeCertificate(const std::string& folder, const std::string& certName,
                     const std::string& keyName) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
      " -keyout '" +
      folder + "/" + keyName + "' -out '" + folder + "/" + certName + "' 2>/dev/null";
  // ASSERT_EQ returns from this function only, so the caller runs on after a failure and the test
  // is merely marked as failed.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TlsConn::TlsConn(int port, const std::string& caFile, int version) : Conn(port) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (version != 0) {
    // Old versions are refused by this library's default security level.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
  }
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1)
    throw std::runtime_error("cannot load " + caFile);
  // A read that cannot end (say, the server went quiet inside a record)
  // fails the test instead of hanging it.
  timeval limit{15, 0};
  setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ssl_ = SSL_new(ctx_);
  // The address is set before SSL_connect, because the name check is part of verifying the
  // certificate during the handshake.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
  SSL_set_fd(ssl_, fd());
  ok_ = SSL_connect(ssl_) == 1;
  ERR_clear_error();
}

TlsConn::~TlsConn() {
  // SSL_set_fd attached the socket without giving it away, so freeing the SSL object leaves the
  // descriptor to Conn.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

std::string TlsConn::Version() const {
  return SSL_get_version(ssl_);
}

bool TlsConn::SawCloseNotify() const {
  return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

bool TlsConn::KeyUpdate() {
  // SSL_key_update only schedules the message; SSL_do_handshake is what sends it.
  bool ok = SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1;
  ERR_clear_error();
  return ok;
}

void TlsConn::SendBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) {
      ERR_clear_error();
      throw std::runtime_error("TLS write failed");
    }
    // A write may take part of the bytes, so the loop goes on with the rest until nothing is left.
    bytes.remove_prefix(n);
  }
}

ssize_t TlsConn::RecvBytes(char* buf, size_t n) {
  size_t got = 0;
  if (SSL_read_ex(ssl_, buf, n, &got) == 1) return ssize_t(got);
  // When the receive limit set in the constructor runs out, the result is SSL_ERROR_WANT_READ,
  // which becomes -1 and stays distinct from the 0 for an ended stream.
  int e = SSL_get_error(ssl_, 0);
  ERR_clear_error();
  // The end of the stream, with or without the close alert.
  return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL ? 0 : -1;
}

bool TlsConn::WaitReadable(std::chrono::milliseconds limit) {
  // Bytes already decrypted from an earlier record have left the socket, so poll alone would miss
  // them and wait for nothing.
  if (SSL_pending(ssl_) > 0) return true;
  pollfd p{fd(), POLLIN, 0};
  return poll(&p, 1, int(limit.count())) > 0;
}

}  // namespace e2e
