#pragma once
// The Range request header (RFC 9110 section 14.2), for byte ranges of a
// representation of known size.

#include <cstdint>
#include <string_view>
#include <vector>

namespace zk::http {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;  // never 0
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeOutcome {
  Whole,          // send the whole representation with 200: see parseRange
  Partial,        // send `ranges` with 206
  Unsatisfiable,  // answer 416 with "Content-Range: bytes */size"
};

struct RangeRequest {
  RangeOutcome outcome = RangeOutcome::Whole;
  std::vector<ByteRange> ranges;  // satisfiable ranges in request order, clamped to the size
};

// At most this many range specs are honoured in one header.
inline constexpr std::size_t kMaxRanges = 100;

// Reads a Range header value against a representation of `size` bytes.
// Whole (the header is ignored, as the standard allows) when: the unit is not
// "bytes"; the header does not parse; it lists more than kMaxRanges ranges;
// the satisfiable ranges add up to more than the size (overlapping or
// repeated ranges that would make the answer larger than the file, a known
// way to make a server amplify traffic); the size is 0.
// Unsatisfiable when it parses but no range starts inside the representation.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

}  // namespace zk::http
