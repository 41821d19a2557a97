#pragma once
// The server's TLS configuration: one certificate (a chain of PEM blocks,
// leaf first) with its private key, both given as PEM text in memory.
// TLS 1.2 and 1.3 only, no client certificate asked for, and ALPN offering
// HTTP/2 before HTTP/1.1.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace zk::http {

inline constexpr std::string_view kAlpnHttp2 = "h2";
inline constexpr std::string_view kAlpnHttp11 = "http/1.1";

// The context every TLS connection of the server is made from; read-only
// once built, so all threads share it. Errors name what is wrong:
//   "tls: failed to find any PEM data in certificate input"
//   "tls: failed to parse certificate: <reason>"
//   "tls: failed to find any PEM data in key input"
//   "tls: failed to parse private key: <reason>" ("the key is encrypted": no
//   pass phrase is ever asked for)
//   "tls: private key does not match public key"
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(std::string_view certificate_pem,
                                                                   std::string_view key_pem);

// The server's choice among the protocols a client offers in its ALPN
// extension (the wire form: each name preceded by its length byte): "h2"
// when offered, else "http/1.1" when offered, else none. Malformed offers
// give none.
std::optional<std::string_view> chooseApplicationProtocol(std::span<const unsigned char> offered);

}  // namespace zk::http
