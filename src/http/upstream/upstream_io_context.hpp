#pragma once
// The io_context behind the executor of an upstream call: the client's
// per-context services (curl's multi handle, the own connection pool) live
// there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <stdexcept>

namespace zk::http {

// Throws std::logic_error when the executor is not an io_context's (or a
// strand of one).
inline boost::asio::io_context& upstreamIoContext(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return io->context();
  if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    return strand->get_inner_executor().context();
  }
  throw std::logic_error("the upstream client needs an io_context executor");
}

}  // namespace zk::http
