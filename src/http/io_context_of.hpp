#pragma once
// The io_context behind an executor, for the services that live in it (one
// per event-loop thread: the upstream client's pools, the departure sweep).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zk::http {

// Null when the executor is neither an io_context's nor a strand of one.
inline boost::asio::io_context* ioContextOf(const boost::asio::any_io_executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return &io->context();
  if (const auto* strand = executor.target<boost::asio::strand<IoExecutor>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

}  // namespace zk::http
