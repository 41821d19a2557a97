/*
 * Turns listen-address text into an open acceptor, and formats endpoints back into text. listenTcp
 * drives the work: parseListenAddress splits the text and settles the port, then an empty host
 * leads to a dual-stack or IPv4-only socket, while any other host is read as an IP literal or,
 * failing that, sent to the resolver. The chosen endpoint goes to openAcceptor, which makes the
 * socket calls in order. A failed step comes back as an Error, and nothing is kept between calls.
 */
#include "http/server/listen_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <optional>
#include <vector>

namespace zk::http {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

Error addressError(std::string_view address, std::string_view problem) {
  return Error("listen tcp: address " + std::string(address) + ": " + std::string(problem));
}

// System messages as the listener writes them: "address already in use".
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::optional<std::uint16_t> lookupService(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buffer{};
  // An unknown name returns 0 with found left null, so both are checked; a failed call, such as an
  // entry too large for the buffer, also reads as unknown.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // s_port is in network byte order: port 80 reads as 20480 on a little-endian machine until ntohs
  // swaps it.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// The candidate addresses of a host name, IPv4 first.
Result<std::vector<ip::address>> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : lowerFirst(::gai_strerror(rc));
    return Error("listen tcp: lookup " + host + ": " + why);
  }
  std::vector<ip::address> v4;
  std::vector<ip::address> v6;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      v4.emplace_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::copy_n(sin6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      v6.emplace_back(ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  // listenTcp takes front() of the result, so an empty list has to become an error here.
  if (v4.empty()) return Error("listen tcp: lookup " + host + ": no such host");
  return v4;
}

// Opens, binds and listens; `shown` is the address named in errors.
Result<tcp::acceptor> openAcceptor(boost::asio::io_context& io, const tcp::endpoint& endpoint, bool dual_stack,
                                   const std::string& shown) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  // Reads ec by reference, so it must be called right after the failing step, before another call
  // overwrites the code.
  auto fail = [&](std::string_view step) {
    return Error("listen tcp " + shown + ": " + std::string(step) + ": " + lowerFirst(ec.message()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  // Must precede bind: it lets a restarted server take a port whose old connections linger in
  // TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (dual_stack) {
    // Also has to come before bind; set explicitly because the system default may be IPv6 only.
    acceptor.set_option(ip::v6_only(false), ec);
    if (ec) return fail("setsockopt");
  }
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return acceptor;
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view address) {
  ListenAddress out;
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return addressError(address, "missing port in address");
    if (address[close + 1] != ':') return addressError(address, "missing port in address");
    // In "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return addressError(address, "unexpected '[' in address");
  } else {
    // Splitting at the last colon leaves any extra ones in the host: "::1:80" gives the host
    // "::1", which is refused below because it has no brackets.
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return addressError(address, "missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return addressError(address, "too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return addressError(address, "unexpected '[' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return addressError(address, "unexpected ']' in address");
  out.host = std::string(host);

  if (port.empty()) return out;
  bool numeric = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    std::uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so value never passes 655359 and cannot wrap however long the
      // port is; 65536 is refused at its last digit.
      if (value > 65535) return addressError(port, "invalid port");
    }
    out.port = static_cast<std::uint16_t>(value);
    return out;
  }
  auto service = lookupService(std::string(port));
  if (!service) return Error("listen tcp: lookup tcp/" + std::string(port) + ": unknown port");
  out.port = *service;
  return out;
}

Result<tcp::acceptor> listenTcp(boost::asio::io_context& io, std::string_view address) {
  auto parsed = parseListenAddress(address);
  if (!parsed) return parsed.error();
  const ListenAddress& where = parsed.value();

  if (where.host.empty()) {
    std::string shown = ":" + std::to_string(where.port);
    boost::system::error_code probe_error;
    tcp::acceptor probe(io);
    // Only opening is probed: a later bind failure, such as a port in use, is reported and does
    // not fall back to IPv4.
    probe.open(tcp::v6(), probe_error);
    if (probe_error) {
      // A host without IPv6 cannot even open the socket: listen on IPv4 alone.
      return openAcceptor(io, tcp::endpoint(tcp::v4(), where.port), false, shown);
    }
    probe.close();
    return openAcceptor(io, tcp::endpoint(tcp::v6(), where.port), true, shown);
  }

  boost::system::error_code ec;
  ip::address literal = ip::make_address(where.host, ec);
  std::vector<ip::address> candidates;
  if (!ec) {
    candidates.push_back(literal);
  } else {
    auto resolved = resolveHost(where.host);
    if (!resolved) return resolved.error();
    candidates = std::move(resolved.value());
  }
  // Just the first candidate is tried; if binding it fails, the others are not.
  tcp::endpoint endpoint(candidates.front(), where.port);
  return openAcceptor(io, endpoint, false, formatEndpoint(endpoint));
}

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace zk::http
