#include "platform/server/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/server/conn_tls.h"

namespace http {

using platform::Error;

namespace {

// The texts of load failures, each after "tls: FILE: ".
constexpr std::string_view kPrefix = "tls: ";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kTooLarge = "larger than 1 MiB, not a PEM file";
constexpr std::string_view kNoCertificate = "no PEM certificate in it";
constexpr std::string_view kBadChain = "a certificate after the first cannot be read";
constexpr std::string_view kNoKey = "no PEM private key in it";
constexpr std::string_view kEncryptedKey =
    "the key is encrypted; a key without a passphrase is needed";
// "tls: KEYFILE does not match CERTFILE"
constexpr std::string_view kMismatch = " does not match ";

constexpr off_t kMaxPem = 1 << 20;

Error fileError(const std::string& file, std::string_view reason) {
  return Error::New(std::string(kPrefix) + file + ": " + std::string(reason));
}

// OpenSSL's reason for its latest failure (a fixed text, never the data it
// read); the queue is emptied.
std::string sslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r ? r : "unknown TLS library error";
}

// Reads the whole file; false with *reason set when it cannot.
bool readFile(const std::string& path, std::string* out, std::string* reason) {
  // Non-blocking, so that opening a named pipe does not wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *reason = Error::Reason(errno);
    return false;
  }
  struct stat st;
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    *reason = Error::Reason(errno);
  } else if (S_ISDIR(st.st_mode)) {
    *reason = Error::Reason(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    *reason = kNotRegular;
  } else if (st.st_size > kMaxPem) {
    *reason = kTooLarge;
  } else {
    out->resize(std::size_t(st.st_size));
    std::size_t got = 0;
    ok = true;
    while (got < out->size()) {
      ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *reason = Error::Reason(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      got += std::size_t(n);
    }
    out->resize(got);
  }
  close(fd);
  return ok;
}

// Wipes the key's bytes before its memory goes back.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Offered "http/1.1" is chosen; a client that offers only other protocols
// goes on without one (and speaks HTTP/1.1 or gives up).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11 - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

Error useChain(SSL_CTX* ctx, const std::string& file, const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return fileError(file, kNoCertificate);
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return fileError(file, sslReason());
  for (;;) {
    X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!ca) {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)
        break;  // the end
      return fileError(file, kBadChain);
    }
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      return fileError(file, sslReason());
    }
  }
  return {};
}

int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

Error useKey(SSL_CTX* ctx, const std::string& keyFile, const std::string& certFile,
             const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  bool asked = false;
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &asked));
  if (!key) {
    ERR_clear_error();
    return fileError(keyFile, asked ? kEncryptedKey : kNoKey);
  }
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  if (!leaf || X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return Error::New(std::string(kPrefix) + keyFile + std::string(kMismatch) + certFile);
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return fileError(keyFile, sslReason());
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error::New(std::string(kPrefix) + keyFile + std::string(kMismatch) + certFile);
  }
  return {};
}

}  // namespace

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;

std::shared_ptr<const TlsConfig> TlsConfig::Load(const std::string& certFile,
                                                 const std::string& keyFile, Error* err) {
  std::string cert, reason;
  Wiped key;
  if (!readFile(certFile, &cert, &reason)) {
    *err = fileError(certFile, reason);
    return nullptr;
  }
  if (!readFile(keyFile, &key.bytes, &reason)) {
    *err = fileError(keyFile, reason);
    return nullptr;
  }

  auto impl = std::make_unique<Impl>();
  SSL_CTX* ctx = impl->context.native_handle();
  // TLS 1.2 and 1.3 only; no renegotiation (a client could make the server
  // redo the costly part of a handshake at will) and no compression.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Resumption through tickets only: a server-side session cache is one
  // lock every loop's handshakes would share.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);

  if ((*err = useChain(ctx, certFile, cert))) return nullptr;
  if ((*err = useKey(ctx, keyFile, certFile, key.bytes))) return nullptr;
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(impl)));
}

}  // namespace http
