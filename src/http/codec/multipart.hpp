#pragma once
// multipart/form-data bodies (RFC 7578), read whole from memory. Pure
// functions over bytes.

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/codec/form.hpp"

namespace zk::http {

// RFC 2046 limits a boundary to 70 characters; the limit also bounds the cost
// of searching for it.
inline constexpr std::size_t kMaxMultipartBoundary = 70;

// The text fields of `body` (parts whose Content-Disposition is form-data
// with a name and no file name), in order. File parts and parts without a
// name are passed over. Absent when the body is malformed: the boundary is
// empty or too long, there is no opening delimiter line, a part's header
// block does not end, or the closing delimiter is missing. Lines may end in
// CRLF or, consistently, in LF alone.
std::optional<FormValues> parseMultipartForm(std::string_view body, std::string_view boundary);

}  // namespace zk::http
