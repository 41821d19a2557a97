#pragma once
// The io_context behind the executor of an upstream call: the client's
// per-context services (curl's multi handle, the own connection pool) live
// there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "http/io_context_of.hpp"

namespace zk::http {

// Throws std::logic_error when the executor is not an io_context's (or a
// strand of one).
inline boost::asio::io_context& upstreamIoContext(const boost::asio::any_io_executor& executor) {
  if (auto* io = ioContextOf(executor)) return *io;
  throw std::logic_error("the upstream client needs an io_context executor");
}

}  // namespace zk::http
