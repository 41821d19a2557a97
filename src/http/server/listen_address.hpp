#pragma once
// The server's listen address, "host:port", and the listening socket opened
// on it. Errors read like the listener's: "listen tcp 127.0.0.1:8080: bind:
// address already in use", "listen tcp: address 127.0.0.1: missing port in
// address".

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zk::http {

struct ListenAddress {
  std::string host;  // without brackets; empty for all local addresses
  std::uint16_t port = 0;
};

// Splits "host:port" ("[::1]:8080" for IPv6, ":8080" for every address); the
// port is a number or a service name from the services database, empty
// meaning 0 (a free port).
Result<ListenAddress> parseListenAddress(std::string_view address);

// Resolves the address and opens a listening TCP socket on it: the first
// IPv4 address of a host name (else its first address); for an empty host
// an IPv6 socket that also takes IPv4 connections (IPv4 only where the host
// has no IPv6).
Result<boost::asio::ip::tcp::acceptor> listenTcp(boost::asio::io_context& io, std::string_view address);

// "1.2.3.4:80", "[::1]:80"; IPv4 addresses mapped into IPv6 are written as
// IPv4.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace zk::http
