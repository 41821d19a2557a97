#pragma once
// Conditional requests (RFC 9110 section 13): which precondition header
// decides, and what it decides, for a representation described by its
// validators.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/headers.hpp"

namespace zk::http {

struct Validators {
  std::optional<std::string_view> etag;       // the ETag field value, e.g. "\"v1\"" or W/"v1"
  std::optional<std::int64_t> last_modified;  // Unix seconds
};

enum class Precondition {
  Proceed,             // answer as usual
  NotModified,         // 304 (GET and HEAD only)
  PreconditionFailed,  // 412
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since
// in the standard's order: If-Match (strong comparison) or, when absent,
// If-Unmodified-Since; then If-None-Match (weak comparison; a match gives 304
// for GET and HEAD, 412 otherwise) or, when absent, If-Modified-Since (GET and
// HEAD only). Dates that do not parse are ignored; dates compare at whole
// seconds.
Precondition evaluatePreconditions(std::string_view method, const Headers& request, const Validators& current);

// Whether a Range header may be honoured given the request's If-Range: true
// without If-Range; with an entity tag, when it strongly matches the current
// one; with a date, when it equals the modification time exactly.
bool ifRangeAllowsPartial(const Headers& request, const Validators& current);

// Whether the entity-tag list `list` ("*" or comma-separated tags) matches
// `etag`. Strong comparison needs both tags strong and equal; weak comparison
// ignores the W/ prefixes. Malformed entries match nothing.
bool etagListMatches(std::string_view list, std::optional<std::string_view> etag, bool strong);

}  // namespace zk::http
