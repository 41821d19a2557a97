// Path cleaning and the request target of a request line.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "http/codec/path_clean.hpp"
#include "http/codec/request_target.hpp"
#include "http/routing/prefix_router.hpp"

using namespace zk::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zk::fuzz::asText(data, size);

  // Cleaning is idempotent, never empty, and a rooted path stays rooted
  // without a ".." element left in it.
  const std::string clean = cleanPath(text);
  ZK_FUZZ_CHECK(!clean.empty());
  ZK_FUZZ_CHECK(cleanPath(clean) == clean);
  if (!text.empty() && text.front() == '/') {
    ZK_FUZZ_CHECK(clean.front() == '/');
    ZK_FUZZ_CHECK(clean.find("/../") == std::string::npos);
    ZK_FUZZ_CHECK(clean.size() < 3 || clean.compare(clean.size() - 3, 3, "/..") != 0);
    ZK_FUZZ_CHECK(clean.find("//") == std::string::npos);
  }

  // The router serves a path as it is exactly when its canonical form is
  // the path itself; otherwise it redirects.
  ZK_FUZZ_CHECK(isCanonicalPath(text) == (canonicalPath(text) == text));

  auto parts = zk::fuzz::fields(text, '\n', 2);
  if (parts.size() == 2) {
    // Two empty parts join to nothing; anything else to a clean path.
    const std::string joined = joinPath(parts[0], parts[1]);
    ZK_FUZZ_CHECK(joined.empty() == (parts[0].empty() && parts[1].empty()));
    if (!joined.empty()) ZK_FUZZ_CHECK(cleanPath(joined) == joined);
  }

  // A connection parses target after target into one object: kept across
  // inputs here, it must give what a fresh parse gives, whatever came before.
  static RequestTarget reused;
  for (bool connect : {false, true}) {
    auto target = parseRequestTarget(text, connect);
    ZK_FUZZ_CHECK(parseRequestTarget(text, connect, reused) == target.has_value());
    if (!target) continue;
    ZK_FUZZ_CHECK(reused.scheme == target->scheme && reused.authority == target->authority &&
                  reused.raw_path == target->raw_path && reused.path == target->path &&
                  reused.raw_query == target->raw_query && reused.has_query == target->has_query);
    ZK_FUZZ_CHECK(target->path.find('\0') == std::string::npos);
    ZK_FUZZ_CHECK(target->raw_path.size() <= text.size());
    ZK_FUZZ_CHECK(target->raw_query.size() <= text.size());
    if (!target->authority.empty()) (void)isValidHost(target->authority);
  }
  (void)isValidHost(text);
  return 0;
}
