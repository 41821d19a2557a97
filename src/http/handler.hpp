#pragma once
// The one interface of every layer and handler, whatever the protocol
// (HTTP/1.1 or HTTP/2): a coroutine that answers a request through a
// response writer, or adds what it adds and awaits the next handler once.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace zk::http {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;
using Layer = std::function<Handler(Handler next)>;

}  // namespace zk::http
