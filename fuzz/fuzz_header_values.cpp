// The request header values a static file answer reads: Accept-Encoding,
// Range, the conditional headers (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range) and HTTP dates. The
// input's first 8 bytes are the file's size and time, then lines: the
// values, and the file's ETag.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "handlers/spa.hpp"
#include "http/codec/http_date.hpp"
#include "http/files/conditional.hpp"
#include "http/files/range.hpp"

using namespace zk::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < 8 && i < size; ++i) number = (number << 8) | data[i];
  const std::string_view text = zk::fuzz::asText(data, size).substr(size < 8 ? size : 8);
  auto lines = zk::fuzz::fields(text, '\n', 7);
  auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };

  // Accept-Encoding picks at most one pre-compressed form.
  auto accepted = zk::handlers::acceptedPrecompression(line(0));
  ZK_FUZZ_CHECK(!(accepted.brotli && accepted.gzip));

  // Range: the ranges served lie inside the file and add up to no more than it.
  const std::uint64_t file_size = number >> 24;
  auto range = parseRange(line(1), file_size);
  std::uint64_t total = 0;
  for (const auto& r : range.ranges) {
    ZK_FUZZ_CHECK(r.length > 0 && r.start < file_size && r.length <= file_size - r.start);
    total += r.length;
  }
  ZK_FUZZ_CHECK(total <= file_size);
  ZK_FUZZ_CHECK((range.outcome == RangeOutcome::Partial) == !range.ranges.empty());

  // Dates: what parses formats back to a date that parses to the same time.
  for (auto value : lines) {
    if (auto when = parseHttpDate(value)) {
      if (auto written = formatHttpDate(*when)) ZK_FUZZ_CHECK(parseHttpDate(*written) == when);
    }
  }
  const auto modified = static_cast<std::int64_t>(number & 0xffffffffffu) - (std::int64_t{1} << 39);
  if (auto written = formatHttpDate(modified)) ZK_FUZZ_CHECK(parseHttpDate(*written) == modified);
  (void)yearOf(static_cast<std::int64_t>(number));

  Headers request;
  const char* names[] = {"If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range"};
  for (std::size_t i = 0; i < 5 && 2 + i < lines.size(); ++i) {
    if (!lines[2 + i].empty()) request.add(names[i], lines[2 + i]);
  }
  Validators current;
  if (lines.size() > 2) current.etag = lines[2];
  current.last_modified = modified;
  for (const char* method : {"GET", "POST"}) (void)evaluatePreconditions(method, request, current);
  (void)ifRangeAllowsPartial(request, current);
  for (bool strong : {false, true}) {
    (void)etagListMatches(line(3), current.etag, strong);
    // "*" matches any current representation.
    ZK_FUZZ_CHECK(etagListMatches("*", current.etag, strong));
  }
  return 0;
}
