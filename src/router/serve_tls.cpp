// Serving with the server's own TLS. An unprivileged process reads the
// certificate and key (by path, or from descriptors 3 and 4 handed over by a
// privileged parent) and serves HTTPS. A root process never serves: it starts
// an unprivileged copy of the program with both files open on those
// descriptors and waits for it.

#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdlib>

#include "http/tls/tls_context.hpp"
#include "http/tls/tls_server.hpp"
#include "log/log.hpp"
#include "pkg/priv/priv.hpp"
#include "router/router.hpp"

namespace zk::router {

namespace priv = pkg::priv;

namespace {

constexpr int kCertificateDescriptor = 3;
constexpr int kKeyDescriptor = 4;

}  // namespace

Status router::serveTLS(const http::ServerOptions& server) const {
  if (::getuid() == 0) {
    auto ids = priv::GetUserGroup(config.User, config.Group);
    if (ids.error) {
      log::Error("failed to get uid:guid", ids.error->message());
      std::exit(1);
    }
    if (auto dropped = priv::DropPrivWithTLS(ids.value.uid, ids.value.gid, config.TLSCert, config.TLSKey)) {
      log::Error("failed to drop privileges", dropped->message());
      std::exit(1);
    }
    // The copy served and ended well. This process holds no certificate and
    // has nothing to serve: it ends as the copy did.
    std::exit(0);
  }

  auto certificate = priv::ReadFile(config.TLSCert, kCertificateDescriptor);
  if (certificate.error) {
    log::Error("failed to load TLS cert:", certificate.error->message());
    std::exit(1);
  }
  auto key = priv::ReadFile(config.TLSKey, kKeyDescriptor);
  if (key.error) {
    log::Error("failed to load TLS key:", key.error->message());
    std::exit(1);
  }
  // Handed-over files have been read to their end; nothing reads them again,
  // and the key's descriptor must not stay open for the life of the server.
  if (priv::DescriptorMode()) {
    ::close(kCertificateDescriptor);
    ::close(kKeyDescriptor);
  }
  auto context = http::makeTlsContext(certificate.value, key.value);
  // The key's text is no longer needed: do not leave it in freed memory.
  OPENSSL_cleanse(key.value.data(), key.value.size());
  if (!context) {
    log::Error("Failed to create TLS key pair:", context.error());
    return context.error();
  }

  log::Info("Listening with TLS on:", server.address);
  return http::listenAndServeTLS(server, std::move(context.value()));
}

}  // namespace zk::router
