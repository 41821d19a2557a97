// URL-encoded and multipart/form-data bodies. The input is the multipart
// boundary, a line feed, then the body.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "http/codec/form.hpp"
#include "http/codec/multipart.hpp"

using namespace zk::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = zk::fuzz::asText(data, size);

  const FormValues form = parseUrlEncodedForm(text);
  // One more than the number of '&': "a=1&b=2" allows at most two pairs, and empty input at most
  // one.
  std::size_t pairs = 1;
  for (char c : text) pairs += c == '&';
  ZK_FUZZ_CHECK(form.size() <= pairs);
  for (const auto& [name, value] : form) {
    // Percent-decoding turns three bytes such as "%41" into one, so a decoded pair must not
    // outgrow the input.
    ZK_FUZZ_CHECK(name.size() + value.size() <= text.size());
    ZK_FUZZ_CHECK(firstFormValue(form, name).has_value());
  }

  // Only the first line feed cuts, so the body keeps its own; input without one skips the
  // multipart parser.
  auto parts = zk::fuzz::fields(text, '\n', 2);
  if (parts.size() == 2) {
    if (auto fields = parseMultipartForm(parts[1], parts[0])) {
      ZK_FUZZ_CHECK(!parts[0].empty() && parts[0].size() <= kMaxMultipartBoundary);
      for (const auto& [name, value] : *fields) ZK_FUZZ_CHECK(name.size() + value.size() <= parts[1].size());
    }
  }
  return 0;
}
