#pragma once
// Keys and certificates made for tests with OpenSSL's API: RSA and EC keys in
// each PEM form, self-signed certificates and chains signed by a test CA,
// and a blocking TLS client to handshake with a server under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zk::http::test {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

inline Key rsaKey() {
  Key key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

inline Key ecKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

// PKCS #8: "PRIVATE KEY".
inline std::string pkcs8Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

// The key type's own form: PKCS #1 "RSA PRIVATE KEY" or SEC 1 "EC PRIVATE KEY".
inline std::string traditionalPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

// PKCS #8 encrypted with a pass phrase: "ENCRYPTED PRIVATE KEY".
inline std::string encryptedPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  static char phrase[] = "secret";
  PEM_write_bio_PrivateKey(bio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, phrase);
  return bioText(bio);
}

inline std::string certificatePem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bioText(bio);
}

// A certificate for `name` with `key`, signed by `issuer` (self-signed when null).
inline Cert makeCertificate(EVP_PKEY* key, const std::string& name, X509* issuer = nullptr,
                            EVP_PKEY* issuer_key = nullptr, bool ca = false) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  const char* constraints = ca ? "critical,CA:TRUE" : "CA:FALSE";
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, constraints)) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!ca) {
    std::string san = "DNS:" + name + ",IP:127.0.0.1";
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

struct Credentials {
  std::string certificate;  // PEM chain, leaf first
  std::string key;          // PEM
};

// A self-signed RSA certificate for "localhost" with its PKCS #8 key, made
// once per test program.
inline const Credentials& localhostCredentials() {
  static const Credentials credentials = [] {
    Key key = rsaKey();
    Cert cert = makeCertificate(key.get(), "localhost");
    return Credentials{certificatePem(cert.get()), pkcs8Pem(key.get())};
  }();
  return credentials;
}

// ---- a blocking TLS client ----

struct TlsClientOptions {
  std::vector<std::string> alpn;  // offered in this order; none: no ALPN extension
  int min_version = 0;            // e.g. TLS1_1_VERSION; 0: the library's default
  int max_version = 0;
};

class TlsClient {
 public:
  TlsClient(int port, const TlsClientOptions& options = {}) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    if (options.min_version) SSL_CTX_set_min_proto_version(ctx_, options.min_version);
    if (options.max_version) SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    if (!options.alpn.empty()) {
      std::string wire;
      for (const auto& name : options.alpn) {
        wire.push_back(static_cast<char>(name.size()));
        wire += name;
      }
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned int>(wire.size()));
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // True when the handshake succeeded.
  bool handshake() {
    bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  std::string alpn() const {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &name, &length);
    return name ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
  }
  int version() const { return SSL_version(ssl_); }
  // The certificates the server sent, leaf first, by subject common name.
  std::vector<std::string> peerChain() const {
    std::vector<std::string> names;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(chain, i)), NID_commonName, cn, sizeof cn);
      names.emplace_back(cn);
    }
    return names;
  }

  void writeAll(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) throw std::runtime_error("SSL_write failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Some bytes; empty at the end of the connection (or after 10 s of silence).
  std::string readSome() {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    ERR_clear_error();
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // Everything until the server closes the connection.
  std::string readAll() {
    std::string all;
    for (std::string part = readSome(); !part.empty(); part = readSome()) all += part;
    return all;
  }
  // Waits until the socket is readable or `ms` passed.
  bool readable(int ms) const {
    if (SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

}  // namespace zk::http::test
