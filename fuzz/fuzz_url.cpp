// URL parsing (Origin, Referer, upstream URLs) and percent-decoding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "http/codec/url.hpp"

using namespace zk::http;

// Parsing and decoding get the same raw bytes, and either may refuse them: the checks apply only
// to results that were produced.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zk::fuzz::asText(data, size);

  if (auto url = parseUrl(text)) {
    for (char c : url->scheme) ZK_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    ZK_FUZZ_CHECK(url->host.size() <= text.size());
    ZK_FUZZ_CHECK(url->raw_query.size() <= text.size());
    ZK_FUZZ_CHECK(url->path.size() <= text.size());
    (void)url->empty();
  }
  for (bool plus : {false, true}) {
    auto decoded = percentDecode(text, plus);
    if (!decoded) continue;
    // An escape such as %41 shrinks three bytes to one and a plus stays one byte, so a longer
    // result would hold bytes the input never had.
    ZK_FUZZ_CHECK(decoded->size() <= text.size());
    // Text without "%" and "+" decodes to itself.
    if (text.find('%') == std::string_view::npos && text.find('+') == std::string_view::npos) {
      ZK_FUZZ_CHECK(*decoded == text);
    }
  }
  return 0;
}
