#include "http/tls/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace zk::http {
namespace {

namespace ssl = boost::asio::ssl;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The reason of the oldest queued OpenSSL error; the queue is emptied.
std::string takeOpenSslReason() {
  unsigned long code = ERR_peek_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  return reason ? reason : "unknown error";
}

// True when the error queue's last entry says the input held no (further) PEM block.
bool noMorePemBlocks() {
  unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An encrypted key would make OpenSSL prompt on the terminal for its pass
// phrase: there is none.
int noPassphrase(char*, int, int, void*) { return 0; }

Result<std::vector<X509Ptr>> parseCertificates(std::string_view pem) {
  BioPtr bio = memoryBio(pem);
  if (!bio) return Error("tls: failed to parse certificate: out of memory");
  std::vector<X509Ptr> chain;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr);
    if (cert == nullptr) break;
    chain.emplace_back(cert);
  }
  if (!noMorePemBlocks()) return Error("tls: failed to parse certificate: " + takeOpenSslReason());
  ERR_clear_error();
  if (chain.empty()) return Error("tls: failed to find any PEM data in certificate input");
  return chain;
}

// Whether the text holds a PEM block labelled "... PRIVATE KEY".
bool hasPrivateKeyBlock(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    std::size_t label = at + kBegin.size();
    std::size_t end = pem.find("-----", label);
    if (end == std::string_view::npos) return false;
    std::string_view name = pem.substr(label, end - label);
    if (name.ends_with("PRIVATE KEY")) return true;
  }
  return false;
}

Result<KeyPtr> parsePrivateKey(std::string_view pem) {
  if (!hasPrivateKeyBlock(pem)) return Error("tls: failed to find any PEM data in key input");
  // There is no pass phrase to give: say so rather than "bad decrypt".
  if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
      pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
    return Error("tls: failed to parse private key: the key is encrypted");
  }
  BioPtr bio = memoryBio(pem);
  if (!bio) return Error("tls: failed to parse private key: out of memory");
  // PKCS #8 ("PRIVATE KEY"), PKCS #1 ("RSA PRIVATE KEY") and SEC 1 ("EC
  // PRIVATE KEY"); other PEM blocks before the key (e.g. EC parameters) are
  // skipped.
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return Error("tls: failed to parse private key: " + takeOpenSslReason());
  return key;
}

int selectApplicationProtocol(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                              unsigned int in_length, void*) {
  auto chosen = chooseApplicationProtocol(std::span<const unsigned char>(in, in_length));
  if (!chosen) return SSL_TLSEXT_ERR_NOACK;  // no ALPN answer: HTTP/1.1
  // The name must point into the client's list (OpenSSL keeps the pointer).
  std::span<const unsigned char> rest(in, in_length);
  while (!rest.empty()) {
    std::size_t length = rest[0];
    std::string_view name(reinterpret_cast<const char*>(rest.data() + 1), length);
    if (name == *chosen) {
      *out = rest.data() + 1;
      *out_length = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    rest = rest.subspan(1 + length);
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::optional<std::string_view> chooseApplicationProtocol(std::span<const unsigned char> offered) {
  bool http2 = false;
  bool http11 = false;
  while (!offered.empty()) {
    std::size_t length = offered[0];
    if (length == 0 || 1 + length > offered.size()) return std::nullopt;
    std::string_view name(reinterpret_cast<const char*>(offered.data() + 1), length);
    http2 = http2 || name == kAlpnHttp2;
    http11 = http11 || name == kAlpnHttp11;
    offered = offered.subspan(1 + length);
  }
  if (http2) return kAlpnHttp2;
  if (http11) return kAlpnHttp11;
  return std::nullopt;
}

Result<std::shared_ptr<ssl::context>> makeTlsContext(std::string_view certificate_pem, std::string_view key_pem) {
  ERR_clear_error();
  auto chain = parseCertificates(certificate_pem);
  if (!chain) return chain.error();
  auto key = parsePrivateKey(key_pem);
  if (!key) return key.error();

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Client-initiated renegotiation only costs the server work.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections keep no TLS buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // A read takes what the socket holds, not a record header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  // Resumption by session tickets (TLS 1.2 and 1.3), encrypted with a key
  // OpenSSL makes for this context: the server keeps no state per session
  // for clients that take tickets.
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectApplicationProtocol, nullptr);

  std::vector<X509Ptr>& certificates = chain.value();
  if (SSL_CTX_use_certificate(ctx, certificates.front().get()) != 1) {
    return Error("tls: failed to parse certificate: " + takeOpenSslReason());
  }
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, certificates[i].get()) != 1) {
      return Error("tls: failed to parse certificate: " + takeOpenSslReason());
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.value().get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return context;
}

}  // namespace zk::http
