#pragma once
// RequestLog writes one info line per request when AppRequestLog is on:
// "Incoming request: <METHOD> <host><target> Headers: {...}". The header dump
// lists every request header by canonical name in ascending order with its
// values, each quoted with escapes (so no header can forge log lines);
// the values of credential-bearing headers are replaced by a mask, and so are
// the identity provider's "code" and "state" values in the target.

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/handler.hpp"

namespace zk::handlers {

// Takes what it needs from `config` now.
http::Handler RequestLog(const config::Config& config, http::Handler next);

// Whether a header's values are secret (Authorization, Cookie, ...); any case.
bool isCredentialHeader(std::string_view name);

// The line's message, without the level prefix.
std::string requestLogMessage(const http::Request& r);

}  // namespace zk::handlers
