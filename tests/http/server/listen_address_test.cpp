// The listen address: splitting it, and the errors of opening it.
#include "http/server/listen_address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>

namespace zk::http {
namespace {

// The port is what follows the colon. Brackets around an IPv6 host are dropped, while a zone such
// as %eth0 stays with it. An empty host stays empty, and an empty port gives 0, the same as a
// written 0.
TEST(ParseListenAddress, SplitsHostAndPort) {
  struct Case {
    std::string address, host;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"127.0.0.1:8080", "127.0.0.1", 8080}, Case{":8080", "", 8080},
                        Case{"[::1]:443", "::1", 443}, Case{"localhost:0", "localhost", 0},
                        Case{"example.test:", "example.test", 0}, Case{"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
                        Case{":65535", "", 65535}}) {
    auto parsed = parseListenAddress(c.address);
    ASSERT_TRUE(parsed.ok()) << c.address << ": " << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host) << c.address;
    EXPECT_EQ(parsed->port, c.port) << c.address;
  }
}

TEST(ParseListenAddress, NamesWhatIsWrong) {
  struct Case {
    std::string address, message;
  };
  // Messages are compared whole. A number past the range is named alone, so host:65536, one above
  // the highest port accepted, gives "address 65536" without its host. A port that is no number is
  // looked up as a service name, which is why its message speaks of a lookup.
  for (const Case& c : {Case{"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
                        Case{"", "listen tcp: address : missing port in address"},
                        Case{"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
                        Case{"[::1]8080", "listen tcp: address [::1]8080: missing port in address"},
                        Case{"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
                        Case{"host:65536", "listen tcp: address 65536: invalid port"},
                        Case{"host:no-such-service-here", "listen tcp: lookup tcp/no-such-service-here: unknown port"}}) {
    auto parsed = parseListenAddress(c.address);
    ASSERT_FALSE(parsed.ok()) << c.address;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(ListenTcp, AnAddressInUseIsABindError) {
  boost::asio::io_context io;
  auto first = listenTcp(io, "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Port 0 lets the system choose, so the address is known only from the bound socket. The first
  // acceptor has to stay in scope below, since it is what keeps the port taken.
  std::string taken = formatEndpoint(first->local_endpoint());
  auto second = listenTcp(io, taken);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "listen tcp " + taken + ": bind: address already in use");
}

TEST(ListenTcp, EmptyHostListensOnEveryAddress) {
  boost::asio::io_context io;
  auto acceptor = listenTcp(io, ":0");
  ASSERT_TRUE(acceptor.ok()) << acceptor.error().message();
  EXPECT_TRUE(acceptor->local_endpoint().address().is_unspecified());
}

TEST(ListenTcp, AddressNotOnThisHostIsABindError) {
  boost::asio::io_context io;
  // 192.0.2.0/24 is reserved for documentation: never a local address.
  auto acceptor = listenTcp(io, "192.0.2.1:8080");
  ASSERT_FALSE(acceptor.ok());
  EXPECT_EQ(acceptor.error().message(), "listen tcp 192.0.2.1:8080: bind: cannot assign requested address");
}

TEST(FormatEndpoint, WritesIpv6InBracketsAndMappedIpv4Plainly) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(formatEndpoint({ip::make_address("10.1.2.3"), 80}), "10.1.2.3:80");
  EXPECT_EQ(formatEndpoint({ip::make_address("::1"), 443}), "[::1]:443");
  // An IPv4 peer on an IPv6 socket appears as ::ffff:a.b.c.d. It is written like a plain IPv4
  // peer, without brackets.
  EXPECT_EQ(formatEndpoint({ip::make_address("::ffff:10.1.2.3"), 8080}), "10.1.2.3:8080");
}

}  // namespace
}  // namespace zk::http
